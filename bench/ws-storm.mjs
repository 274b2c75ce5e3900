// bench/ws-storm: many WebSocket clients connecting at once (a restart, a
// network blip, a link shared widely), ostrivo's hub against the npm `ws`
// peer (bench/ws-peer.mjs, same behaviour), alternating, on loopback. Not a
// test: it prints figures and fails on nothing slow.
//
// For each size and round, each server in turn is started fresh, and
// STORM_PROCS client processes (bench/ws-storm-client.mjs), each from source
// addresses of its own (127.0.2.x, 127.0.3.x and up), open their share of the
// clients at once.
// Per run:
//   hold     time from the start until every client holds the chain status
//   closed   clients the server closed (the slow-client rule at work)
//   cpu      server CPU seconds from the start until every client holds it
//   KiB/cl   resident memory per client, idle clients, after the ticks
//   ticks    for STORM_TICKS ticks: the delivery lag to every client
//            (receive time minus the tick's own stamp) p50, p99, max; and
//            the deliveries missed (a connected client without a tick)
//   gen lag  the client processes' own event-loop delay (max) during the
//            storm / the ticks: large means the load generator, not the
//            server, was measured
// The medians of the rounds are printed side by side with the ratios.
import { fork } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  adopt, boundedInt, cpuMs, firstMessage, fmt, memKiB, ONE_CHAIN_LINE, sleep, startOurs, startPeer, stop, tmp,
} from './ws-lib.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SIZES = (process.env.STORM_SIZES || '1000,5000,10000,20000').split(',').map(Number);
if (SIZES.some((n) => !Number.isInteger(n) || n < 1 || n > 40000)) throw new Error('STORM_SIZES: whole numbers in [1, 40000]');
const ROUNDS = boundedInt('STORM_ROUNDS', 3, 1, 20);
const PROCS = boundedInt('STORM_PROCS', 4, 1, 16);
const TICKS = boundedInt('STORM_TICKS', 10, 1, 60);
const CHAIN_LINES = boundedInt('STORM_CHAIN_LINES', 1, 1, 72);

const chainText = Array.from({ length: CHAIN_LINES }, (_, i) => ONE_CHAIN_LINE.replace('|812|', `|${812 + i}|`)).join('\n');

function startClients() {
  return Promise.all(Array.from({ length: PROCS }, () => new Promise((resolve, reject) => {
    const child = adopt(fork(path.join(here, 'ws-storm-client.mjs'), [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] }));
    child.once('message', (m) => (m.ready ? resolve(child) : reject(new Error('no ready'))));
    child.once('exit', () => reject(new Error('a client process ended early')));
  })));
}

const nextMessage = (child, key) => new Promise((resolve) => {
  const on = (m) => { if (m[key]) { child.off('message', on); resolve(m[key]); } };
  child.on('message', on);
});

function quantile(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] : NaN;
}

async function stormOnce(server, n) {
  const pid = server.child.pid;
  const clients = await startClients();
  await sleep(300);  // the processes settle
  const rssBefore = memKiB(pid, 'VmRSS');
  const cpuBefore = cpuMs(pid);
  const started = performance.timeOrigin + performance.now();
  const reports = clients.map((c) => nextMessage(c, 'storm'));
  clients.forEach((c, i) => {
    const count = Math.floor(n / PROCS) + (i < n % PROCS ? 1 : 0);
    c.send({ go: { port: server.port, count, source: `127.0.${2 + i}` } });
  });
  const storm = await Promise.all(reports);
  const cpu = (cpuMs(pid) - cpuBefore) / 1000;
  const hold = (Math.max(...storm.map((s) => s.holdAt)) - started) / 1000;
  const missing = storm.reduce((a, s) => a + s.missing + s.failed, 0);
  const closed = storm.reduce((a, s) => a + s.closed, 0);

  // The ticks to idle clients, after the storm's last greetings.
  const from = Date.now() + 1500;
  const to = from + TICKS * 1000;
  const tickReports = clients.map((c) => nextMessage(c, 'ticks'));
  for (const c of clients) c.send({ ticks: { from, to } });
  const ticks = await Promise.all(tickReports);
  const rssIdle = memKiB(pid, 'VmRSS');
  const perTick = new Map();
  for (const t of ticks) for (const [stamp, lags] of Object.entries(t.lags)) {
    perTick.set(stamp, (perTick.get(stamp) || []).concat(lags));
  }
  const connected = n - missing - closed - ticks.reduce((a, t) => a + t.closed, 0);
  const all = [...perTick.values()].flat().sort((a, b) => a - b);
  const missed = [...perTick.values()].reduce((a, lags) => a + Math.max(0, connected - lags.length), 0);
  const genLag = Math.max(...storm.map((s) => s.lag.max));
  const genLagTicks = Math.max(...ticks.map((t) => t.lag.max));

  for (const c of clients) c.send({ stop: true });
  await Promise.all(clients.map((c) => new Promise((r) => (c.exitCode !== null ? r() : c.once('exit', r)))));
  return {
    hold: missing > 0 ? NaN : hold, missing, closed, cpu, kibPerClient: (rssIdle - rssBefore) / n,
    tickCount: perTick.size, p50: quantile(all, 0.5), p99: quantile(all, 0.99), max: all.at(-1), missed, genLag, genLagTicks,
  };
}

const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};

function line(name, r) {
  return `  ${name.padEnd(9)} hold ${fmt(r.hold, 2).padStart(6)} s  missing ${String(r.missing).padStart(5)}  ` +
    `closed ${String(r.closed).padStart(5)}  cpu ${fmt(r.cpu, 2).padStart(6)} s  ${fmt(r.kibPerClient, 1).padStart(5)} KiB/cl  ` +
    `ticks ${r.tickCount} p50 ${fmt(r.p50, 0)} p99 ${fmt(r.p99, 0)} max ${fmt(r.max, 0)} ms missed ${r.missed}  ` +
    `gen lag ${fmt(r.genLag, 0)}/${fmt(r.genLagTicks, 0)} ms`;
}

console.log(`bench/ws-storm: sizes ${SIZES.join(', ')}; ${ROUNDS} rounds; ${PROCS} client processes; ` +
  `${TICKS} ticks; ${CHAIN_LINES} chain line(s); ${os.cpus().length} cores; open-file limit ${process.env.STORM_FD_LIMIT}; loopback only`);
const fdLimit = Number(process.env.STORM_FD_LIMIT);
if (fdLimit && Math.max(...SIZES) + 200 > fdLimit) {
  console.log(`note: the open-file limit is ${fdLimit} and could not be raised: a server cannot hold ` +
    `${Math.max(...SIZES)} clients, so the largest sizes measure refusals too (run as root, or raise the hard limit)`);
}
const sampleServer = await startOurs('sample', chainText);
const messageFile = path.join(tmp, 'message.json');
fs.writeFileSync(messageFile, await firstMessage(sampleServer.port));
await stop(sampleServer.child);
console.log(`chain status: ${fs.statSync(messageFile).size} bytes`);

const summary = [];
for (const n of SIZES) {
  const results = { ostrivo: [], 'ws (npm)': [] };
  for (let r = 0; r < ROUNDS; r++) {
    // Alternate who goes first, so a drift in the machine's load falls on both.
    const order = r % 2 === 0 ? ['ostrivo', 'ws (npm)'] : ['ws (npm)', 'ostrivo'];
    for (const name of order) {
      const server = name === 'ostrivo' ? await startOurs(`ours-${n}-${r}`, chainText) : await startPeer(messageFile);
      const result = await stormOnce(server, n);
      await stop(server.child);
      results[name].push(result);
      console.log(`${n} clients, round ${r + 1}:`);
      console.log(line(name, result));
    }
  }
  const med = (name) => Object.fromEntries(Object.keys(results[name][0]).map((k) => [k, median(results[name].map((x) => x[k]))]));
  summary.push([n, med('ostrivo'), med('ws (npm)')]);
}

console.log('\nmedians of the rounds:');
for (const [n, ours, peer] of summary) {
  console.log(`${n} clients at once:`);
  console.log(line('ostrivo', ours));
  console.log(line('ws (npm)', peer));
  console.log(`  ratio ostrivo/ws: hold ${fmt(ours.hold / peer.hold, 2)} x, server CPU ${fmt(ours.cpu / peer.cpu, 2)} x ` +
    `(target <= 0.5), memory per client ${fmt(ours.kibPerClient / peer.kibPerClient, 2)} x, tick p99 ${fmt(ours.p99 / peer.p99, 2)} x`);
}
process.exit(0);
