// One client process of bench/ws-storm (forked by bench/ws-storm.mjs with an
// IPC channel; it says {ready: true} first). Messages from the parent:
//   {go: {port, count, source}}: opens `count` WebSocket connections at once
//     from the loopback addresses `source`.1 to `source`.250 in turn (viewers
//     come from many addresses, and the server limits what one may hold); answers
//     {storm: {holdAt, missing, closed, failed, lag}} once every client holds
//     the chain status (holdAt: epoch ms of the last one) or 60 s passed.
//   {ticks: {from, to}}: counts the ticks stamped in [from, to) (epoch ms);
//     one second after `to` answers {ticks: {lags, closed, lag}}: for each
//     tick (by its stamp) the delivery lag to every client that got it
//     (receive time minus the tick's own stamp, ms).
//   {stop: true}: drops every connection and exits.
// `closed`: connections the server closed; `lag`: this process's own
// event-loop delay (p99, max, ms), so a busy load generator shows.
import { createRequire } from 'node:module';
import path from 'node:path';
import { monitorEventLoopDelay } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/e2e/package.json'));
const WebSocket = require('ws');

const STORM_LIMIT_MS = 60000;
const now = () => performance.timeOrigin + performance.now();
const isChain = (doc) => doc.startsWith('{"DataType":"DrellChainInfo"');
const TICK_PREFIX = '{"DataType":"TimeTick","DataContent":';

const clients = [];
let holding = 0;
let lastHoldAt = 0;
let closedByServer = 0;
let failed = 0;
let stopping = false;
let tickLags = null;  // tick stamp -> [lag ms], while ticks are counted
let tickRange = [0, 0];
const loopDelay = monitorEventLoopDelay({ resolution: 10 });

function onMessage(client, data) {
  const at = now();
  for (const doc of data.toString().split('\n')) {
    if (!client.holds && isChain(doc)) {
      client.holds = true;
      holding++;
      lastHoldAt = at;
    } else if (tickLags && doc.startsWith(TICK_PREFIX)) {
      const stamp = Number(doc.slice(TICK_PREFIX.length, -1));
      if (stamp < tickRange[0] || stamp >= tickRange[1]) continue;
      let lags = tickLags.get(stamp);
      if (!lags) tickLags.set(stamp, (lags = []));
      lags.push(at - stamp);
    }
  }
}

function open(port, source) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { perMessageDeflate: false, localAddress: source });
  const client = { ws, holds: false, open: false };
  ws.on('open', () => { client.open = true; });
  ws.on('message', (data) => onMessage(client, data));
  ws.on('close', () => {
    if (stopping) return;
    if (client.open) closedByServer++;
    else failed++;
  });
  ws.on('error', () => {});
  clients.push(client);
}

function lagFigures() {
  return { p99: loopDelay.percentile(99) / 1e6, max: loopDelay.max / 1e6 };
}

async function storm({ port, count, source }) {
  loopDelay.enable();
  for (let i = 0; i < count; i++) open(port, `${source}.${1 + (i % 250)}`);
  const started = now();
  while (holding + failed + closedByServer < count && now() - started < STORM_LIMIT_MS) {
    await new Promise((r) => setTimeout(r, 5));
  }
  process.send({ storm: { holdAt: lastHoldAt, missing: count - holding, closed: closedByServer, failed, lag: lagFigures() } });
}

async function countTicks({ from, to }) {
  loopDelay.reset();
  const closedBefore = closedByServer;
  tickRange = [from, to];
  tickLags = new Map();
  await new Promise((r) => setTimeout(r, to + 1000 - Date.now()));
  const lags = Object.fromEntries(tickLags);
  tickLags = null;
  process.send({ ticks: { lags, closed: closedByServer - closedBefore, lag: lagFigures() } });
}

process.on('message', (m) => {
  if (m.go) storm(m.go);
  if (m.ticks) countTicks(m.ticks);
  if (m.stop) {
    stopping = true;
    for (const c of clients) c.ws.terminate();
    setTimeout(() => process.exit(0), 200);
  }
});
process.on('disconnect', () => process.exit(0));
process.send({ ready: true });
