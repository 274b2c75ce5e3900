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
// 4. Windows of BENCH_TICKS ticks alternate between the two servers: the
//    tick is the broadcast that goes to every steady client (copies of the
//    chain status that a new connection causes are coalesced to one a
//    second on both, so connections no longer make a burst). Printed per
//    server: the delivery lag of the ticks (receive time minus the tick's own
//    stamp) p50/p99/max, the server's CPU time per delivered message, the
//    deliveries missed, resident memory; then the ratios ours/ws.
// The clients run in this one Node process on the same cores as the servers;
// the CPU time per message is the figure that does not depend on them.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import {
  boundedInt, cpuMs, firstMessage, fmt, memKiB, sleep, startOurs, startPeer, stop, tmp, WebSocket,
} from './ws-lib.mjs';

const CLIENTS = boundedInt('BENCH_CLIENTS', 1000, 1, 5000);
const ROUNDS = boundedInt('BENCH_ROUNDS', 6, 1, 100);
const TICKS = boundedInt('BENCH_TICKS', 5, 1, 60);
const UPLOAD_MIB = boundedInt('BENCH_UPLOAD_MIB', 400, 0, 499);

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
const TICK_PREFIX = '{"DataType":"TimeTick","DataContent":';

async function connectAll(port, n) {
  const clients = [];
  const state = { lags: [], delivered: 0, closed: 0, counting: false, perTick: new Map() };
  let next = 0;
  const one = () => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { perMessageDeflate: false });
    ws.on('message', (data) => {
      if (!state.counting) return;
      const now = Date.now();
      for (const doc of data.toString().split('\n')) {
        if (!doc.startsWith(TICK_PREFIX)) continue;
        const stamp = Number(doc.slice(TICK_PREFIX.length, -1));
        state.delivered++;
        state.lags.push(now - stamp);
        state.perTick.set(stamp, (state.perTick.get(stamp) || 0) + 1);
      }
    });
    ws.on('close', () => { state.closed++; });
    ws.on('error', () => {});
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
  const workers = Array.from({ length: 20 }, async () => {
    while (next < n) { next++; clients.push(await one()); }
  });
  await Promise.all(workers);
  return { clients, state };
}

// Connects the clients of one server and lets the greetings settle.
async function prepare(server) {
  const pid = server.child.pid;
  const rssBefore = memKiB(pid, 'VmRSS');
  const { clients, state } = await connectAll(server.port, CLIENTS);
  await sleep(3000);
  const rssIdle = memKiB(pid, 'VmRSS');
  return { server, clients, state, rssBefore, rssIdle, cpu: 0 };
}

// One window of ticks, counted from the first whole one.
async function window(run) {
  const { server, state } = run;
  await sleep(1000 - (Date.now() % 1000));
  const cpuBefore = cpuMs(server.child.pid);
  state.counting = true;
  await sleep(TICKS * 1000);
  state.counting = false;
  run.cpu += cpuMs(server.child.pid) - cpuBefore;
}

function summary(run) {
  const { state } = run;
  const lat = state.lags.sort((a, b) => a - b);
  const pct = (p) => (lat.length ? lat[Math.min(lat.length - 1, Math.floor(p * lat.length))] : NaN);
  // A tick counted in part at a window's edge is no miss.
  const counts = [...state.perTick.values()];
  const missed = counts.slice(1, -1).reduce((a, c) => a + Math.max(0, run.clients.length - state.closed - c), 0);
  return {
    delivered: state.delivered, p50: pct(0.5), p99: pct(0.99), max: lat.at(-1), missed,
    perClientKiB: (run.rssIdle - run.rssBefore) / run.clients.length,
    cpuUsPerMsg: (run.cpu * 1000) / Math.max(1, state.delivered),
    rssBefore: run.rssBefore, rssIdle: run.rssIdle, rssBusy: memKiB(run.server.child.pid, 'VmRSS'), dropped: state.closed,
  };
}

// ---------------------------------------------------------------- main
console.log(`bench/ws: ${CLIENTS} clients, ${ROUNDS} windows of ${TICKS} ticks, ${os.cpus().length} cores, loopback only`);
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
const sample = await firstMessage(ours.port);
const messageFile = path.join(tmp, 'message.json');
fs.writeFileSync(messageFile, sample);
const peer = await startPeer(messageFile);

// Both sets of clients stay connected and the windows alternate, so load
// from elsewhere on the machine falls on both servers alike.
const runs = [await prepare(ours), await prepare(peer)];
for (let r = 0; r < ROUNDS; r++) for (const run of runs) await window(run);
const results = runs.map((run) => [run.server.name, summary(run)]);
for (const run of runs) {
  for (const ws of run.clients) ws.terminate();
  await stop(run.server.child);
}
console.log(`message: ${sample.length} bytes`);
for (const [name, r] of results) {
  console.log(`${name.padEnd(9)} ${r.delivered} tick deliveries, ${r.missed} missed; lag p50 ${fmt(r.p50)} ms p99 ${fmt(r.p99)} ms ` +
    `max ${fmt(r.max)} ms; server CPU ${fmt(r.cpuUsPerMsg, 2)} µs per delivered message; resident ${fmt(r.rssBefore / 1024, 1)} MiB empty, ` +
    `${fmt(r.rssIdle / 1024, 1)} MiB with clients idle, ${fmt(r.rssBusy / 1024, 1)} MiB at the end; ` +
    `${fmt(r.perClientKiB, 1)} KiB per idle client; clients dropped: ${r.dropped}`);
}
const [[, a], [, b]] = results;
console.log(`ratio ostrivo/ws: tick lag p99 ${fmt(a.p99 / b.p99, 2)} x, server CPU per message ${fmt(a.cpuUsPerMsg / b.cpuUsPerMsg, 2)} x, ` +
  `memory per idle client ${fmt(a.perClientKiB / b.perClientKiB, 2)} x (ours: target under 8 KiB)`);
process.exit(0);
