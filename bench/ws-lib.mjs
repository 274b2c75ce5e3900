// What bench/ws and bench/ws-storm share: a temporary directory that goes
// away at exit, child processes that are killed at exit, ours and the `ws`
// peer started on free loopback ports, and the /proc figures of a process.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repo = path.resolve(here, '..');
export const WebSocket = createRequire(path.join(repo, 'tests/e2e/package.json'))('ws');
const BIN = process.env.OSTRIVO_BIN || path.join(repo, 'build/ostrivo');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const fmt = (x, d = 0) => (Number.isFinite(x) ? x.toFixed(d) : 'n/a');

export function boundedInt(name, dflt, lo, hi) {
  const v = process.env[name] === undefined ? dflt : Number(process.env[name]);
  if (!Number.isInteger(v) || v < lo || v > hi) throw new Error(`${name} must be a whole number in [${lo}, ${hi}]`);
  return v;
}

const children = new Set();
export const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `ostrivo-${path.basename(process.argv[1], '.mjs')}-`));
function cleanup() {
  for (const c of children) { try { c.kill('SIGKILL'); } catch { /* gone */ } }
  if (process.env.BENCH_KEEP !== '1') fs.rmSync(tmp, { recursive: true, force: true });
}
process.on('exit', cleanup);
process.on('SIGINT', () => process.exit(130));

/** Keeps `child` to be killed at exit. */
export function adopt(child) {
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

export async function waitPort(port) {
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

export function memKiB(pid, field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

// CPU time of a process (user + system) in milliseconds.
export function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;  // clock ticks of 10 ms
}

export function run(cmd, args, cwd, logName) {
  const log = fs.openSync(path.join(tmp, logName), 'w');
  return adopt(spawn(cmd, args, { cwd, stdio: ['ignore', log, log] }));
}

export async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGINT');
  const t = setTimeout(() => child.kill('SIGKILL'), 20000);
  await gone;
  clearTimeout(t);
}

export const ONE_CHAIN_LINE = 'a3f1c9e0b7d24c5e8f9a0b1c2d3e4f5a|812|1756684800|node1.example|4096|9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e';

/** Ostrivo in a fresh working directory `name` of tmp, with `chain` as its status file. */
/** This process's open-file limit, which the server it starts inherits. */
function openFileLimit() {
  const line = fs.readFileSync('/proc/self/limits', 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  return Number(line?.split(/\s+/)[3]) || 1024;
}

export async function startOurs(name = 'ours', chain = ONE_CHAIN_LINE) {
  const wd = path.join(tmp, name);
  fs.mkdirSync(path.join(wd, 'pub'), { recursive: true });
  fs.mkdirSync(path.join(wd, 'c:/tmp'), { recursive: true });
  fs.writeFileSync(path.join(wd, 'pub/favicon.ico'), 'i');
  fs.writeFileSync(path.join(wd, 'c:/tmp/chain.txt'), chain);
  const port = await freePort();
  // Every WebSocket client holds a descriptor of the budget: the largest
  // storms need nearly all of the open-file limit, and nothing here needs
  // the reserve the default keeps for the database.
  const budget = Math.max(1, openFileLimit() - 200);
  fs.writeFileSync(path.join(wd, 'conf.yaml'), `http: ${port}\nhttps: ${await freePort()}\nmax_connections: ${budget}\n`);
  const child = run(BIN, [], wd, `${name}.log`);
  await waitPort(port);
  return { name: 'ostrivo', child, port, wd };
}

/** The peer on the npm `ws` package, sending the text of `messageFile` as its chain status. */
export async function startPeer(messageFile) {
  const port = await freePort();
  const child = run(process.execPath, [path.join(here, 'ws-peer.mjs'), String(port), messageFile], tmp, 'peer.log');
  await waitPort(port);
  return { name: 'ws (npm)', child, port };
}

/** The first message a server sends a new client: its chain status. */
export function firstMessage(port) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, { perMessageDeflate: false });
    ws.once('message', (d) => { ws.terminate(); resolve(d.toString()); });
    ws.once('error', reject);
  });
}
