// A raw connection that records what arrives, for tests that write bytes
// the ordinary clients would not (trickles, half heads, hand-made frames)
// and wait for what comes back, by content.

import net from 'node:net';
import tls from 'node:tls';

/**
 * A raw TCP connection to the loopback address (with `overTls`, a TLS one;
 * with `from`, from that local address) that records what arrives:
 * { sock, data(), text(), isClosed(), closed (promise),
 *   waitForData(test, ms, what) on the bytes, until(test, what, ms) on their text }.
 */
export async function openRaw(port, { overTls = false, from } = {}) {
  const local = from ? { localAddress: from } : {};
  const sock = overTls
    ? tls.connect({ port, host: '127.0.0.1', servername: 'localhost', rejectUnauthorized: false, ...local })
    : net.connect({ port, host: '127.0.0.1', ...local });
  const chunks = [];
  let closed = false;
  const waiters = new Set();
  const wake = () => { for (const w of [...waiters]) w(); };
  const closedPromise = new Promise((resolve) => {
    const done = () => { if (!closed) { closed = true; resolve(); wake(); } };
    sock.on('end', done);
    sock.on('close', done);
    sock.on('error', done);
  });
  sock.on('data', (c) => { chunks.push(c); wake(); });
  const conn = {
    sock,
    data: () => Buffer.concat(chunks),
    text: () => Buffer.concat(chunks).toString('latin1'),
    isClosed: () => closed,
    closed: closedPromise,
    /** Until test(data) holds; rejects after `ms` or when the connection closed first. */
    waitForData(test, ms = 5000, what = 'data') {
      return new Promise((resolve, reject) => {
        const check = () => {
          if (test(conn.data())) { finish(); resolve(conn.data()); } else if (closed) { finish(); reject(new Error(`closed before ${what}: ${conn.text().slice(0, 200)}`)); }
        };
        const timer = setTimeout(() => { finish(); reject(new Error(`no ${what} within ${ms} ms: ${conn.text().slice(0, 200)}`)); }, ms);
        function finish() { clearTimeout(timer); waiters.delete(check); }
        waiters.add(check);
        check();
      });
    },
    /** The same on the bytes as text (latin1); resolves with the text. */
    async until(test, what, ms = 5000) {
      const data = await conn.waitForData((d) => test(d.toString('latin1')), ms, what);
      return data.toString('latin1');
    },
  };
  await new Promise((resolve, reject) => {
    sock.once(overTls ? 'secureConnect' : 'connect', resolve);
    sock.once('error', reject);
  });
  return conn;
}

/** Rejects when `promise` has not settled within `ms`. */
export function within(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: not within ${ms} ms`)), ms); });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}
