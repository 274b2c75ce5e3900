// The peer of bench/ws and bench/ws-storm: a small broadcast server on the
// npm `ws` package that does what the hub does. A new client gets the chain
// status first; each new client makes the others get it again, at most once
// a second and not while a copy to that client is still unsent; a clock
// message goes to everybody once a second; a client with 256 messages unsent
// at a broadcast is closed (1000).
//   node bench/ws-peer.mjs PORT MESSAGE_FILE
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/e2e/package.json'));
const { WebSocketServer } = require('ws');

const SEND_CAPACITY = 256;
const GREET_AGAIN_MS = 1000;

const port = Number(process.argv[2]);
const message = fs.readFileSync(process.argv[3], 'utf8');
const wss = new WebSocketServer({ host: '127.0.0.1', port, path: '/ws', perMessageDeflate: false, maxPayload: 2048 });

// Sends `text` to `ws` unless the client is full (then closes it); `onSent`
// runs once the text has left.
function offer(ws, text, onSent) {
  if (ws.unsent >= SEND_CAPACITY) return ws.close(1000);
  ws.unsent++;
  ws.send(text, () => { ws.unsent--; onSent?.(); });
}

function greet(ws) {
  ws.greetingUnsent = true;
  offer(ws, message, () => { ws.greetingUnsent = false; });
}

let greetAgainDue = false;
let nextGreetAgain = 0;
function greetAgain() {
  greetAgainDue = false;
  nextGreetAgain = Date.now() + GREET_AGAIN_MS;
  for (const c of wss.clients) if (!c.greetingUnsent) greet(c);
}

wss.on('connection', (ws) => {
  ws.unsent = 0;
  ws.on('error', () => {});
  greet(ws);
  if (greetAgainDue) return;
  greetAgainDue = true;
  setTimeout(greetAgain, Math.max(0, nextGreetAgain - Date.now()));
});
setInterval(() => {
  const tick = JSON.stringify({ DataType: 'TimeTick', DataContent: Date.now() });
  for (const c of wss.clients) offer(c, tick);
}, 1000);
wss.on('listening', () => console.log('listening'));
process.on('SIGINT', () => process.exit(0));
