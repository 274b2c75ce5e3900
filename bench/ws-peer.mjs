// The peer of bench/ws: a small broadcast server on the npm `ws` package that
// does what the hub does: every new connection makes it send one message to
// every connected client, and a clock message goes out once a second.
//   node bench/ws-peer.mjs PORT MESSAGE_FILE
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/e2e/package.json'));
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2]);
const message = fs.readFileSync(process.argv[3], 'utf8');
const wss = new WebSocketServer({ host: '127.0.0.1', port, path: '/ws', perMessageDeflate: false, maxPayload: 2048 });
const broadcast = (text) => { for (const c of wss.clients) c.send(text); };
wss.on('connection', (ws) => {
  ws.on('error', () => {});
  broadcast(message);
});
setInterval(() => broadcast(JSON.stringify({ DataType: 'TimeTick', DataContent: Date.now() })), 1000);
wss.on('listening', () => console.log('listening'));
process.on('SIGINT', () => process.exit(0));
