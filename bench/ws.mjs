// bench/ws: WebSocket fan-out of ostrivo's hub against a broadcast server on
// the npm `ws` package (bench/ws-peer.mjs), in one run on loopback; and the
// peak resident memory of ostrivo during a 400 MiB upload. Not a test: it
// prints figures and fails on nothing slow.
//
// 1. ostrivo in a fresh temporary working directory: a 400 MiB multipart
//    upload (chunked), its VmHWM; then a 501 MiB one, which must get 413 and
//    leave no file. Then a fresh ostrivo for the WebSocket part.
// 2. The peer sends the very bytes of ostrivo's chain-status message.
// 3. 1,000 clients (npm `ws`) connect to each server and stay connected; the
//    resident memory before and after gives the memory per idle client.
// 4. Bursts of 50 broadcasts alternate between the two servers (a broadcast
//    is what a new connection causes on both: the chain status to everybody).
//    Printed per server: messages delivered to all clients per second, the
//    p50/p99 delivery latency (trigger to receipt), the server's CPU time per
//    delivered message, resident memory; then the ratios ours/ws.
// The clients run in this one Node process on the same cores as the servers,
// so the delivery rate is bounded by how fast they read; the CPU time per
// message is the figure that does not depend on them.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const require = createRequire(path.join(repo, 'tests/e2e/package.json'));
const WebSocket = require('ws');

const BIN = process.env.OSTRIVO_BIN || path.join(repo, 'build/ostrivo');
const CLIENTS = boundedInt('BENCH_CLIENTS', 1000, 1, 5000);
const ROUNDS = boundedInt('BENCH_ROUNDS', 10, 1, 1000);
const BURST = boundedInt('BENCH_BURST', 50, 1, 60);  // below the hub's 64 waiting broadcasts
const UPLOAD_MIB = boundedInt('BENCH_UPLOAD_MIB', 400, 0, 499);

function boundedInt(name, dflt, lo, hi) {
  const v = process.env[name] === undefined ? dflt : Number(process.env[name]);
  if (!Number.isInteger(v) || v < lo || v > hi) throw new Error(`${name} must be a whole number in [${lo}, ${hi}]`);
  return v;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const children = new Set();
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-bench-ws-'));
function cleanup() {
  for (const c of children) { try { c.kill('SIGKILL'); } catch { /* gone */ } }
  if (process.env.BENCH_KEEP !== '1') fs.rmSync(tmp, { recursive: true, force: true });
}
process.on('exit', cleanup);
process.on('SIGINT', () => process.exit(130));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

async function waitPort(port) {
  for (let i = 0; i < 200; i++) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await sleep(50);
  }
  throw new Error(`port ${port} never opened`);
}

function memKiB(pid, field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

// CPU time of a process (user + system) in milliseconds.
function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;  // clock ticks of 10 ms
}

function run(cmd, args, cwd, logName) {
  const log = fs.openSync(path.join(tmp, logName), 'w');
  const child = spawn(cmd, args, { cwd, stdio: ['ignore', log, log] });
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGINT');
  const t = setTimeout(() => child.kill('SIGKILL'), 20000);
  await gone;
  clearTimeout(t);
}

// ---------------------------------------------------------------- servers
async function startOurs() {
  const wd = path.join(tmp, 'ours');
  fs.mkdirSync(path.join(wd, 'pub'), { recursive: true });
  fs.mkdirSync(path.join(wd, 'c:/tmp'), { recursive: true });
  fs.writeFileSync(path.join(wd, 'pub/favicon.ico'), 'i');
  fs.writeFileSync(path.join(wd, 'c:/tmp/chain.txt'),
    'a3f1c9e0b7d24c5e8f9a0b1c2d3e4f5a|812|1756684800|node1.example|4096|9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e');
  const port = await freePort();
  fs.writeFileSync(path.join(wd, 'conf.yaml'), `http: ${port}\nhttps: ${await freePort()}\n`);
  const child = run(BIN, [], wd, 'ours.log');
  await waitPort(port);
  return { name: 'ostrivo', child, port, wd };
}

async function startPeer(messageFile) {
  const port = await freePort();
  const child = run(process.execPath, [path.join(here, 'ws-peer.mjs'), String(port), messageFile], tmp, 'peer.log');
  await waitPort(port);
  return { name: 'ws (npm)', child, port };
}

// ---------------------------------------------------------------- upload
function multipartUpload(port, mib) {
  return new Promise((resolve, reject) => {
    const boundary = 'benchboundary';
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/upload',
      headers: { 'content-type': `multipart/form-data; boundary=${boundary}`, 'transfer-encoding': 'chunked' } }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', (e) => (e.code === 'EPIPE' || e.code === 'ECONNRESET' ? null : reject(e)));
    req.write(`--${boundary}\r\nContent-Disposition: form-data; name="file0"; filename="big.bin"\r\n\r\n`);
    const chunk = Buffer.alloc(1024 * 1024, 0x5a);
    let left = mib;
    const pump = () => {
      while (left > 0) {
        left--;
        if (!req.write(chunk)) return req.once('drain', pump);
      }
      req.end(`\r\n--${boundary}--\r\n`);
    };
    pump();
  });
}

function filesIn(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()).map((e) => e.name);
}

// ---------------------------------------------------------------- fan-out
const isChain = (doc) => doc.startsWith('{"DataType":"DrellChainInfo"') || doc.startsWith('{"DataType":"Chain"');

async function connectAll(port, n) {
  const clients = [];
  const state = { t0: [], latencies: [], delivered: 0, frames: 0, countedMessages: 0, closed: 0, counting: false };
  let next = 0;
  const one = () => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { perMessageDeflate: false });
    const c = { ws, seen: 0 };
    ws.on('message', (data) => {
      const now = performance.now();
      state.frames++;
      if (state.counting) state.countedMessages++;
      for (const doc of data.toString().split('\n')) {
        if (!isChain(doc) || !state.counting) continue;
        const k = c.seen++;
        state.delivered++;
        if (state.t0[k] !== undefined) state.latencies.push(now - state.t0[k]);
      }
    });
    ws.on('close', () => { state.closed++; });
    ws.on('error', () => {});
    ws.once('open', () => resolve(c));
    ws.once('error', reject);
  });
  const workers = Array.from({ length: 20 }, async () => {
    while (next < n) { next++; clients.push(await one()); }
  });
  await Promise.all(workers);
  return { clients, state };
}

async function trigger(port) {
  await new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { perMessageDeflate: false });
    ws.on('error', () => resolve());
    ws.once('open', () => { ws.terminate(); resolve(); });
  });
}

// Connects the clients of one server and lets the connect broadcasts settle.
async function prepare(server) {
  const pid = server.child.pid;
  const rssBefore = memKiB(pid, 'VmRSS');
  const { clients, state } = await connectAll(server.port, CLIENTS);
  let last = -1;
  while (state.frames !== last) { last = state.frames; await sleep(700); }
  const rssIdle = memKiB(pid, 'VmRSS');
  for (const c of clients) c.seen = 0;
  state.counting = true;
  return { server, clients, state, rssBefore, rssIdle, expected: 0, busy: 0, cpu: 0 };
}

// One burst of broadcasts, timed from the first trigger to the last delivery.
async function burst(run) {
  const { server, clients, state } = run;
  const cpuBefore = cpuMs(server.child.pid);
  const started = performance.now();
  for (let b = 0; b < BURST; b++) {
    state.t0.push(performance.now());
    await trigger(server.port);
    run.expected += clients.length;
  }
  // Bounded wait: stop when nothing arrives for 3 s.
  let seen = -1;
  let lastDelivery = performance.now();
  while (state.delivered < run.expected && performance.now() - lastDelivery < 3000) {
    if (state.delivered !== seen) { seen = state.delivered; lastDelivery = performance.now(); }
    await sleep(5);
  }
  if (state.delivered >= run.expected) lastDelivery = performance.now();
  run.busy += lastDelivery - started;
  run.cpu += cpuMs(server.child.pid) - cpuBefore;
}

function summary(run) {
  const { state } = run;
  const lat = state.latencies.sort((a, b) => a - b);
  const pct = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : NaN);
  const seconds = run.busy / 1000;
  return {
    rate: state.delivered / seconds, delivered: state.delivered, expected: run.expected, seconds,
    p50: pct(0.5), p99: pct(0.99), perClientKiB: (run.rssIdle - run.rssBefore) / run.clients.length,
    cpuUsPerMsg: (run.cpu * 1000) / Math.max(1, state.delivered),
    // Documents per WebSocket message the clients received (ticks included):
    // how much waited and went out joined.
    docsPerMessage: state.delivered / Math.max(1, state.countedMessages),
    rssBefore: run.rssBefore, rssIdle: run.rssIdle, rssBusy: memKiB(run.server.child.pid, 'VmRSS'), dropped: state.closed,
  };
}

// ---------------------------------------------------------------- main
const fmt = (x, d = 0) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');
console.log(`bench/ws: ${CLIENTS} clients, ${ROUNDS} bursts of ${BURST} broadcasts, ${os.cpus().length} cores, loopback only`);

let ours = await startOurs();
if (UPLOAD_MIB > 0) {
  const before = memKiB(ours.child.pid, 'VmHWM');
  const res = await multipartUpload(ours.port, UPLOAD_MIB);
  const peak = memKiB(ours.child.pid, 'VmHWM');
  const stored = JSON.parse(res.body);
  const size = stored.ret === 'OK' ? fs.statSync(path.join(ours.wd, stored.path)).size : -1;
  console.log(`upload ${UPLOAD_MIB} MiB: ${res.status} ${stored.ret}, stored ${size} bytes; peak resident memory ` +
    `${fmt(peak / 1024, 1)} MiB (before: ${fmt(before / 1024, 1)} MiB; target under 64 MiB)`);
  fs.rmSync(path.join(ours.wd, 'upload'), { recursive: true, force: true });
  const over = await multipartUpload(ours.port, 501);
  console.log(`upload 501 MiB (over the limit): ${over.status} ${JSON.stringify(over.body)}, files left: ${filesIn(path.join(ours.wd, 'upload')).length}`);
  // A fresh process, so the upload does not colour the WebSocket figures.
  await stop(ours.child);
  ours = await startOurs();
}

// The peer sends the very bytes that our hub sends.
const sample = await new Promise((resolve) => {
  const ws = new WebSocket(`ws://127.0.0.1:${ours.port}/ws`);
  ws.once('message', (d) => { ws.terminate(); resolve(d.toString()); });
});
const messageFile = path.join(tmp, 'message.json');
fs.writeFileSync(messageFile, sample);
const peer = await startPeer(messageFile);

// Both sets of clients stay connected and the bursts alternate, so load
// from elsewhere on the machine falls on both servers alike.
const runs = [await prepare(ours), await prepare(peer)];
for (let r = 0; r < ROUNDS; r++) for (const run of runs) await burst(run);
const results = runs.map((run) => [run.server.name, summary(run)]);
for (const run of runs) {
  for (const c of run.clients) c.ws.terminate();
  await stop(run.server.child);
}
console.log(`message: ${sample.length} bytes`);
for (const [name, r] of results) {
  console.log(`${name.padEnd(9)} delivered ${r.delivered}/${r.expected} in ${fmt(r.seconds, 2)} s = ${fmt(r.rate)} msg/s; ` +
    `latency p50 ${fmt(r.p50, 1)} ms p99 ${fmt(r.p99, 1)} ms; server CPU ${fmt(r.cpuUsPerMsg, 2)} µs per delivered message; ` +
    `${fmt(r.docsPerMessage, 2)} chain documents per WebSocket message; resident ${fmt(r.rssBefore / 1024, 1)} MiB empty, ` +
    `${fmt(r.rssIdle / 1024, 1)} MiB with clients idle, ${fmt(r.rssBusy / 1024, 1)} MiB after the bursts; ` +
    `${fmt(r.perClientKiB, 1)} KiB per idle client; clients dropped: ${r.dropped}`);
}
const [[, a], [, b]] = results;
console.log(`ratio ostrivo/ws: delivery rate ${fmt(a.rate / b.rate, 2)} x (target >= 3), ` +
  `p99 latency ${fmt(a.p99 / b.p99, 2)} x, server CPU per message ${fmt(a.cpuUsPerMsg / b.cpuUsPerMsg, 2)} x, memory per idle client ${fmt(a.perClientKiB / b.perClientKiB, 2)} x ` +
  `(ours: target under 16 KiB)`);
process.exit(0);
