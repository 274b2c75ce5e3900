// Floods for a server's UDP (HTTP/3) port, on the loopback address only and
// bounded in count and in time:
//
//   junkDatagrams: datagrams that are no QUIC the server can take (random
//     bytes; long headers of QUIC v1 Initials whose contents are random;
//     short headers with random connection ids; a version nobody speaks),
//     from one socket, as fast as the socket takes them.
//   initialFlood: real Initials (tools/h3-client initial-flood), each from a
//     new source port with new connection ids, none ever finished.
//
// Both return { done: Promise<{ sent, seconds }>, sent() (so far),
// running(), stop() }.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import dgram from 'node:dgram';

import { H3_CLIENT } from './h3.mjs';

const LOOPBACK = '127.0.0.1';

// One junk datagram of each kind in turn.
const JUNK = [
  // Random bytes of a random size up to a full datagram.
  () => crypto.randomBytes(1 + crypto.randomInt(1400)),
  // A long header (Initial, version 1, 8-byte connection ids) and random
  // bytes, padded to the 1200 bytes an Initial must have.
  () => {
    const b = crypto.randomBytes(1200);
    b[0] = 0xc0 | (b[0] & 0x0f);
    b.writeUInt32BE(1, 1);
    b[5] = 8;
    b[14] = 8;
    return b;
  },
  // A short header with a random connection id, as if for a connection the
  // server never had.
  () => {
    const b = crypto.randomBytes(40 + crypto.randomInt(1200));
    b[0] = 0x40 | (b[0] & 0x3f);
    return b;
  },
  // A long header of a version nobody speaks (the answer would be version
  // negotiation).
  () => {
    const b = crypto.randomBytes(1200);
    b[0] = 0xc0;
    b.writeUInt32BE(0x1a2a3a4a, 1);
    b[5] = 8;
    b[14] = 8;
    return b;
  },
];

/**
 * Junk datagrams to 127.0.0.1:`port`, at most `count` of them and for at
 * most `seconds`, from the loopback address `from` when given.
 */
export function junkDatagrams(port, { count = 20000, seconds = 10, from } = {}) {
  const socket = dgram.createSocket('udp4');
  socket.on('error', () => { /* a refused datagram (no listener yet) is part of the game */ });
  if (from) socket.bind({ address: from, port: 0 });
  const start = Date.now();
  let sent = 0;
  let stopped = false;
  let finished = false;
  const done = new Promise((resolve) => {
    const finish = () => {
      finished = true;
      socket.close();
      resolve({ sent, seconds: (Date.now() - start) / 1000 });
    };
    // A batch, then a turn of the event loop, so that the test's own
    // clients keep running in this process.
    const batch = () => {
      for (let i = 0; i < 64; i++) {
        if (stopped || sent >= count || Date.now() - start >= seconds * 1000) return finish();
        socket.send(JUNK[sent % JUNK.length](), port, LOOPBACK);
        sent++;
      }
      setImmediate(batch);
    };
    batch();
  });
  return { done, sent: () => sent, running: () => !finished, stop: () => { stopped = true; return done; } };
}

/**
 * Initials to 127.0.0.1:`port` from h3-client initial-flood: at most
 * `count`, for at most `seconds`, from the loopback address `from` when given.
 */
export function initialFlood(port, { count = 2000, seconds = 10, from } = {}) {
  const child = spawn(H3_CLIENT, ['initial-flood', '--connect', LOOPBACK, ...(from ? ['--bind', from] : []),
    '-n', String(count), '-D', String(seconds), `https://localhost:${port}/`], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let finished = false;
  let sent = 0;
  child.stdout.on('data', (c) => {
    out += c;
    // {"sent": N} after every thousand.
    for (const m of out.matchAll(/\{"sent":(\d+)\}/g)) sent = Number(m[1]);
    out = out.slice(-4000);
  });
  child.stderr.on('data', (c) => { out += c; });
  const start = Date.now();
  const done = new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code, signal) => {
      finished = true;
      try {
        const { initials, seconds: s } = JSON.parse(out.trim().split('\n').pop());
        resolve({ sent: initials, seconds: s });
      } catch {
        reject(new Error(`h3-client initial-flood ended ${code}: ${out.slice(-1000)}`));
      }
    });
  });
  return {
    done,
    sent: () => sent,
    running: () => !finished,
    stop: () => {
      if (!finished) child.kill('SIGTERM');
      return done;
    },
  };
}
