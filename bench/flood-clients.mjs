// Slow-header clients for bench/flood-memory: opens N connections to one
// server (loopback only), sends the first part of a request head on each
// (the request line, a Host field and half a field line) and stalls, as a
// slow-header flood does. Prints "ready <open> <failed> <seconds>" once every
// connection has sent its part, then waits until the stop file appears (or
// the time limit passes), prints "closed <n>" (connections the server closed
// meanwhile) and closes them all at once.
//
//   node bench/flood-clients.mjs <plain|tls> <port> <count> <stop file> [limit seconds]
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const [mode, portText, countText, stopFile, limitText = '300'] = process.argv.slice(2);
const port = Number(portText);
const count = Number(countText);
const limitMs = Number(limitText) * 1000;
if (!['plain', 'tls'].includes(mode) || !(port > 0 && port < 65536) || !(count >= 1 && count <= 15000) || !stopFile) {
  console.error('usage: flood-clients.mjs <plain|tls> <port> <count 1..15000> <stop file> [limit seconds]');
  process.exit(2);
}
// Connections being opened at once: a flood comes fast, and the server's
// accept queue stays short enough that none is refused.
const PARALLEL = 64;
const PARTIAL_HEAD = 'GET /pub/flood.bin HTTP/1.1\r\nHost: localhost\r\nX-Slow: ';
const started = Date.now();
const deadline = setTimeout(() => {
  console.error(`flood-clients: time limit of ${limitText}s passed`);
  process.exit(1);
}, limitMs);

const sockets = [];
let failed = 0;
let closedByServer = 0;
let stopping = false;

// Resolves with the socket once its partial head is written, or null.
function openOne() {
  return new Promise((resolve) => {
    const options = { host: '127.0.0.1', port };
    const socket =
      mode === 'tls'
        ? tls.connect({ ...options, servername: 'localhost', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
        : net.connect(options);
    let settled = false;
    const settle = (ok) => {
      if (settled) return;
      settled = true;
      if (!ok) {
        socket.destroy();
        return resolve(null);
      }
      socket.on('close', () => {
        if (!stopping) closedByServer++;
      });
      resolve(socket);
    };
    socket.on('error', () => settle(false));
    socket.on('close', () => settle(false));
    // Anything the server sends is an answer to a head it should not have had yet.
    socket.on('data', () => {});
    socket.once(mode === 'tls' ? 'secureConnect' : 'connect', () => {
      socket.write(PARTIAL_HEAD, (error) => settle(!error));
    });
  });
}

let next = 0;
async function worker() {
  while (next < count) {
    next++;
    const socket = await openOne();
    if (socket) sockets.push(socket);
    else failed++;
  }
}
await Promise.all(Array.from({ length: Math.min(PARALLEL, count) }, worker));
console.log(`ready ${sockets.length} ${failed} ${((Date.now() - started) / 1000).toFixed(1)}s`);

// The script measures the server meanwhile; it tells us to end by a file.
const poll = setInterval(() => {
  if (!fs.existsSync(stopFile)) return;
  clearInterval(poll);
  clearTimeout(deadline);
  stopping = true;
  console.log(`closed ${closedByServer}`);
  for (const socket of sockets) socket.destroy();
  process.exit(0);
}, 100);
