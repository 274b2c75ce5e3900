// Ports for the servers a test process starts, taken from a block of ports
// that no other test process uses at the same time.
//
// `node --test` runs many suites at once, each in a process of its own. A
// port found free by listening on 0 and closing again can be taken by
// another process before the server binds it; a block held for the whole
// life of the process cannot. The first port of a block is its guard: the
// process that listens on it owns the block, and the system lets go of the
// guard when the process ends, however it ends (no lock file is left
// behind by a killed run). The blocks lie below the system's range of
// ephemeral ports, so no outgoing connection and no "listen on 0" of some
// other program lands on them.
//
// OSTRIVO_TEST_PORTS=LOW-HIGH sets the range the blocks are taken from.

import fs from 'node:fs';
import net from 'node:net';

const BLOCK = 64;
const DEFAULT_LOW = 16000;

// Ports handed out by this process: a server that cannot listen on one of
// them has met a fault of the harness or a foreign program, not a test case.
const handedOut = new Set();

/** Whether `port` was handed out by freePort() in this process. */
export function isReservedPort(port) {
  return handedOut.has(Number(port));
}

function portRange() {
  const given = process.env.OSTRIVO_TEST_PORTS;
  if (given) {
    const m = /^(\d+)-(\d+)$/.exec(given);
    if (!m || Number(m[1]) < 1024 || Number(m[2]) > 65535 || Number(m[2]) - Number(m[1]) + 1 < BLOCK) {
      throw new Error(`OSTRIVO_TEST_PORTS=${given}: expected LOW-HIGH, at least ${BLOCK} ports between 1024 and 65535`);
    }
    return [Number(m[1]), Number(m[2])];
  }
  let ephemeralLow = 32768;
  try {
    ephemeralLow = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch { /* not Linux: its usual range */ }
  if (ephemeralLow - DEFAULT_LOW < 16 * BLOCK) {
    throw new Error(`the ephemeral ports begin at ${ephemeralLow}, leaving no room for test ports above ${DEFAULT_LOW}: set OSTRIVO_TEST_PORTS=LOW-HIGH`);
  }
  return [DEFAULT_LOW, ephemeralLow - 1];
}

function listenOn(port, host) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(null));
    s.listen({ port, host }, () => resolve(s));
  });
}

// Whether a server could bind `port` now, on every address as ours does.
async function bindable(port) {
  const s = await listenOn(port);
  if (!s) return false;
  await new Promise((resolve) => s.close(resolve));
  return true;
}

async function claimBlock() {
  const [low, high] = portRange();
  const count = Math.floor((high - low + 1) / BLOCK);
  // Processes started one after another have neighbouring ids: they try
  // neighbouring blocks first and rarely meet.
  const start = process.pid % count;
  for (let i = 0; i < count; i++) {
    const n = (start + i) % count;
    const first = low + n * BLOCK;
    // Fails for a block of another process, and for one this process holds.
    const guard = await listenOn(first, '127.0.0.1');
    if (!guard) continue;
    guard.unref();
    return { guard, first, next: 0 };
  }
  throw new Error(`every block of ${BLOCK} ports in ${low}-${high} is held by another process`);
}

let current = null;  // a promise of the block ports are handed out from

/**
 * A port that nobody listens on now and that no other test process will
 * hand out: the ports of this process's block in turn, each one again only
 * after the rest of the block, and then only while nothing listens on it.
 * A block whose every port is in use gives way to another.
 */
export async function freePort() {
  for (;;) {
    current ??= claimBlock();
    const block = await current;
    for (let tries = 0; tries < BLOCK - 1; tries++) {
      // Counted before any wait, so calls at the same time get different ports.
      const port = block.first + 1 + (block.next++ % (BLOCK - 1));
      if (await bindable(port)) {
        handedOut.add(port);
        return port;
      }
    }
    if ((await current) === block) current = claimBlock();
  }
}
