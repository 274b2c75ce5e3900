// Keep-alive clients for bench/idle: opens N connections to one server
// (loopback only), sends one request on each, reads the whole answer and
// keeps the connection open. Prints "ready <open> <failed>" once every
// connection has its answer, then waits until the stop file appears (or the
// time limit passes), prints "closed <n>" (connections the server closed
// meanwhile) and closes them all at once.
//
// With "stalled" (bench/flood-memory), each connection sends only the
// first part of a request head (the request line, a Host field and half a
// field line) and stalls, as a slow-header flood does; it is ready once that
// part is written.
//
//   node bench/idle-clients.mjs <plain|tls> <port> <path> <count> <stop file> [limit seconds] [answered|stalled]
import fs from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const [mode, portText, path, countText, stopFile, limitText = '300', kind = 'answered'] = process.argv.slice(2);
const port = Number(portText);
const count = Number(countText);
const limitMs = Number(limitText) * 1000;
if (
  !['plain', 'tls'].includes(mode) ||
  !(port > 0 && port < 65536) ||
  !(count >= 1 && count <= 15000) ||
  !stopFile ||
  !['answered', 'stalled'].includes(kind)
) {
  console.error(
    'usage: idle-clients.mjs <plain|tls> <port> <path> <count 1..15000> <stop file> [limit seconds] [answered|stalled]',
  );
  process.exit(2);
}
// Connections under way at once: enough to be quick, few enough that the
// servers never hold many requests at the same time.
const PARALLEL = 32;
const started = Date.now();
const deadline = setTimeout(() => {
  console.error(`idle-clients: time limit of ${limitText}s passed`);
  process.exit(1);
}, limitMs);

const sockets = [];
let failed = 0;
let closedByServer = 0;
let stopping = false;

// One request, its answer read by Content-Length (or, stalled, part of a
// head written); resolves with the socket kept open, or null.
function openOne() {
  return new Promise((resolve) => {
    const options = { host: '127.0.0.1', port };
    const socket =
      mode === 'tls'
        ? tls.connect({ ...options, servername: 'localhost', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
        : net.connect(options);
    let received = Buffer.alloc(0);
    let settled = false;
    const settle = (ok) => {
      if (settled) return;
      settled = true;
      socket.removeListener('data', onData);
      if (!ok) {
        socket.destroy();
        return resolve(null);
      }
      socket.on('close', () => {
        if (!stopping) closedByServer++;
      });
      resolve(socket);
    };
    const onData = (chunk) => {
      received = Buffer.concat([received, chunk]);
      const end = received.indexOf('\r\n\r\n');
      if (end < 0) return;
      const head = received.subarray(0, end).toString('latin1');
      const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? NaN);
      if (!/^HTTP\/1\.1 200 /.test(head) || !Number.isFinite(length)) return settle(false);
      if (received.length >= end + 4 + length) settle(received.length === end + 4 + length);
    };
    socket.on('data', onData);
    socket.on('error', () => settle(false));
    socket.on('close', () => settle(false));
    socket.once(mode === 'tls' ? 'secureConnect' : 'connect', () => {
      if (kind === 'stalled') {
        socket.write(`GET ${path} HTTP/1.1\r\nHost: localhost\r\nX-Slow: `, (error) => settle(!error));
        return;
      }
      socket.write(`GET ${path} HTTP/1.1\r\nHost: localhost\r\n\r\n`);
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
