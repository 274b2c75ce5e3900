// What the kernel shows through /proc of a process and of TCP connections
// (the suites talk to the loopback address only): open descriptors, and a
// connection's state and queues. A client that stops reading shows as bytes
// in its receive queue; a server that cannot send shows them in its send
// queue.

import fs from 'node:fs';

import { waitFor } from './wait.mjs';

const STATES = {
  '01': 'ESTABLISHED', '02': 'SYN_SENT', '03': 'SYN_RECV', '04': 'FIN_WAIT1', '05': 'FIN_WAIT2', '06': 'TIME_WAIT',
  '07': 'CLOSE', '08': 'CLOSE_WAIT', '09': 'LAST_ACK', '0A': 'LISTEN', '0B': 'CLOSING',
};

/**
 * The peak resident memory of process `pid` so far, in KiB (VmHWM). Not
 * meaningful for a server under AddressSanitizer: see its sanitized().
 */
export function peakResidentKiB(pid) {
  return Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

/** The number of descriptors process `pid` holds open. */
export function descriptorCount(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

/** The inode numbers of the sockets process `pid` holds open. */
export function socketInodes(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try { target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { continue; }  // closed meanwhile
    const m = /^socket:\[(\d+)\]$/.exec(target);
    if (m) inodes.add(Number(m[1]));
  }
  return inodes;
}

/**
 * Every TCP socket of this network namespace, IPv4 and IPv6:
 * [{ localPort, remotePort, state, sendQueue, receiveQueue, inode }].
 * sendQueue holds the bytes not yet acknowledged by the peer, receiveQueue
 * the bytes that arrived and were not yet read. A closed socket still
 * sending what it holds has inode 0 (no process owns it).
 */
export function tcpSockets() {
  const sockets = [];
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try { text = fs.readFileSync(file, 'utf8'); } catch { continue; }  // no IPv6
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const [sendQueue, receiveQueue] = f[4].split(':').map((hex) => parseInt(hex, 16));
      sockets.push({
        localPort: parseInt(f[1].split(':')[1], 16),
        remotePort: parseInt(f[2].split(':')[1], 16),
        state: STATES[f[3]] ?? f[3],
        sendQueue,
        receiveQueue,
        inode: Number(f[9]),
      });
    }
  }
  return sockets;
}

/** The connection from `localPort` to `remotePort` (not one in TIME_WAIT), or null. */
export function tcpConnection(localPort, remotePort) {
  return tcpSockets().find((s) => s.localPort === localPort && s.remotePort === remotePort && s.state !== 'TIME_WAIT') ?? null;
}

/**
 * Resolve once the connection from the client's `clientPort` to the server's
 * `serverPort` has stopped draining, with the client not reading: bytes wait
 * in the client's receive queue and in the server's send queue, and neither
 * has moved over `samples` looks `intervalMs` apart. On loopback a send queue
 * that does not move means the client's receive window is shut. Resolves with
 * { client, server }, the two ends as tcpConnection() shows them.
 */
export async function waitForStall(clientPort, serverPort, timeoutMs = 15000, { samples = 3, intervalMs = 100 } = {}) {
  let last = null;
  let steady = 0;
  const ends = () => ({ client: tcpConnection(clientPort, serverPort), server: tcpConnection(serverPort, clientPort) });
  return waitFor(() => {
    const now = ends();
    const { client, server } = now;
    const full = client?.state === 'ESTABLISHED' && server?.state === 'ESTABLISHED' &&
      client.receiveQueue > 0 && server.sendQueue > 0;
    const same = full && last && client.receiveQueue === last.client.receiveQueue &&
      server.sendQueue === last.server.sendQueue;
    steady = same ? steady + 1 : 0;
    last = full ? now : null;
    return steady >= samples - 1 && now;
  }, timeoutMs, `the connection ${clientPort} -> ${serverPort} to stop draining`, { intervalMs, seen: ends });
}
