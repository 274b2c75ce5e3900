// bench/soak's traffic generator and report. Not a test: it records what
// happened and prints it; bench/soak (the shell script) starts and stops the
// servers, the database outage, the floods and the chain-status writer.
//
//   node bench/soak.mjs load     mixed traffic for SOAK_SECONDS against one server
//   node bench/soak.mjs report   prints the figures of both runs side by side
//
// load: SOAK_HTTP_CONNS workers (one keep-alive connection each, through one
// http.Agent whose pool is bounded to that many sockets) each send a request,
// wait for its answer (or its time limit), pick the next, until the run's time
// is up; SOAK_WS WebSocket clients stay connected to /ws the whole run. Every
// request is recorded with its kind, start and end time (epoch ms), status
// ('timeout' or 'error' when there was no answer) and latency. At the end the
// phases written by bench/soak into SOAK_MARKS ("name epoch_ms" lines) sort the
// requests; for ours, every POST /whisper answered 200 is looked up in
// MariaDB. The result goes to SOAK_OUT as JSON.
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const require = createRequire(path.join(repo, 'tests/e2e/package.json'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function boundedInt(name, dflt, lo, hi) {
  const v = process.env[name] === undefined || process.env[name] === '' ? dflt : Number(process.env[name]);
  if (!Number.isInteger(v) || v < lo || v > hi) throw new Error(`${name} must be a whole number in [${lo}, ${hi}]`);
  return v;
}

// ------------------------------------------------------------------ the mix
// Statuses that count as expected. While MariaDB is down (and for a short
// grace after it is back), the services may give the answers their code
// gives for a failed statement (src/services/):
//   GET /whisper         401 "you not exist" (the account lookup failed)
//   POST /whisper        401 (own account lookup failed), 404 (recipient
//                        lookup failed), 500 "db exec error insert"
//   PUT /quarnVisit/:id  401 "databse open error." (CREATE TABLE failed),
//                        500 "db exec error"
// Everything else answers 200 at all times.
const DB_FAILURE = {
  whisperGet: [401],
  whisperPost: [401, 404, 500],
  quarnVisit: [401, 500],
};
const DB_GRACE_MS = 2000;  // after MariaDB answers again, pooled connections are renewed

// kind, weight, whether nginx serves it too (the static files)
const STATIC_PATHS = ['/pub/logo.png', '/pub/favicon.ico', '/pub/notes.txt', '/pub/5/page.webp', '/pub/soak-64k.bin'];
const KINDS = [
  { kind: 'static', weight: 40, nginx: true },
  { kind: 'product', weight: 10 },          // GET /page/en/5
  { kind: 'listing', weight: 8 },           // GET / of the listing site tiles.localhost:8080
  { kind: 'home', weight: 4 },              // GET / of the fallback site
  { kind: 'dirindex', weight: 8 },          // GET /pub/1/ (index.html filled in)
  { kind: 'whisperGet', weight: 10 },
  { kind: 'whisperPost', weight: 10 },
  { kind: 'quarnVisit', weight: 8 },
  { kind: 'upload', weight: 2 },            // POST /upload, 1-10 MB, few at a time
];

// ------------------------------------------------------------------ load
async function load() {
  const target = process.env.SOAK_TARGET || 'ours';
  const port = boundedInt('SOAK_PORT', 0, 1, 65535);
  const seconds = boundedInt('SOAK_SECONDS', 60, 5, 600);
  const conns = boundedInt('SOAK_HTTP_CONNS', 800, 1, 5000);
  const wsClients = target === 'ours' ? boundedInt('SOAK_WS', 200, 0, 2000) : 0;
  const maxUploads = boundedInt('SOAK_UPLOADS', 150, 0, 10000);
  const uploadsAtOnce = boundedInt('SOAK_UPLOADS_AT_ONCE', 4, 1, 64);
  const reqTimeout = boundedInt('SOAK_REQUEST_TIMEOUT_MS', 10000, 100, 120000);
  const uploadTimeout = boundedInt('SOAK_UPLOAD_TIMEOUT_MS', 30000, 1000, 300000);
  const token = process.env.SOAK_TOKEN || '';
  const user = process.env.SOAK_USER || '';
  const senderToken = process.env.SOAK_SENDER_TOKEN || '';
  const sender = process.env.SOAK_SENDER || '';
  const out = process.env.SOAK_OUT;
  const marksFile = process.env.SOAK_MARKS;
  if (!out || !marksFile) throw new Error('SOAK_OUT and SOAK_MARKS are needed');

  const kinds = KINDS.filter((k) => target === 'ours' || k.nginx);
  const totalWeight = kinds.reduce((s, k) => s + k.weight, 0);
  const agent = new http.Agent({ keepAlive: true, maxSockets: conns, maxTotalSockets: conns, maxFreeSockets: conns });
  const uploadData = Buffer.alloc(10 * 1024 * 1024);
  for (let i = 0; i < uploadData.length; i += 4) uploadData.writeUInt32LE((i * 2654435761) >>> 0, i);

  const records = [];        // [kind, startMs, endMs, status, latencyMs]
  const posted = [];         // msg texts of POST /whisper answered 200
  let uploadsStarted = 0;
  let uploadsInFlight = 0;
  let seq = 0;
  const runId = `soak${process.pid}`;

  function request({ method = 'GET', path: p, headers = {}, body, timeout }) {
    return new Promise((resolve) => {
      const t0 = performance.now();
      let done = false;
      const finish = (status) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        resolve({ status, ms: performance.now() - t0 });
      };
      const req = http.request({ host: '127.0.0.1', port, method, path: p, agent, headers }, (res) => {
        res.on('data', () => {});
        res.on('end', () => finish(res.statusCode));
        res.on('error', () => finish('error'));
        res.on('aborted', () => finish('error'));
      });
      const timer = setTimeout(() => { finish('timeout'); req.destroy(); }, timeout);
      req.on('error', () => finish('error'));
      if (body) {
        for (const part of body) req.write(part);
      }
      req.end();
    });
  }

  function pick() {
    let r = Math.random() * totalWeight;
    for (const k of kinds) {
      if ((r -= k.weight) < 0) return k.kind;
    }
    return kinds[0].kind;
  }

  async function one(kind) {
    const auth = { Authorization: `Bearer ${token}` };
    switch (kind) {
      case 'static':
        return request({ path: STATIC_PATHS[Math.floor(Math.random() * STATIC_PATHS.length)], timeout: reqTimeout });
      case 'product':
        return request({ path: '/page/en/5', timeout: reqTimeout });
      case 'listing':
        return request({ path: '/', headers: { Host: 'tiles.localhost:8080' }, timeout: reqTimeout });
      case 'home':
        return request({ path: '/', timeout: reqTimeout });
      case 'dirindex':
        return request({ path: '/pub/1/', timeout: reqTimeout });
      case 'whisperGet':
        return request({ path: '/whisper', headers: auth, timeout: reqTimeout });
      case 'whisperPost': {
        const msg = `${runId}-${++seq}`;
        const body = Buffer.from(new URLSearchParams({ dst: sender, msg }).toString());
        const r = await request({
          method: 'POST', path: '/whisper', timeout: reqTimeout, body: [body],
          headers: { Authorization: `Bearer ${senderToken}`, 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length },
        });
        if (r.status === 200) posted.push(msg);
        return r;
      }
      case 'quarnVisit': {
        const body = Buffer.from(`visit=${Math.floor(Math.random() * 1000)}`);
        return request({
          method: 'PUT', path: '/quarnVisit/1', timeout: reqTimeout, body: [body],
          headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length },
        });
      }
      case 'upload': {
        const size = (1 + Math.floor(Math.random() * 10)) * 1000 * 1000;
        const boundary = `----soak${Date.now()}${Math.random().toString(16).slice(2)}`;
        const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file0"; filename="soak-${++seq}.bin"\r\n` +
          'Content-Type: application/octet-stream\r\n\r\n');
        const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
        return request({
          method: 'POST', path: '/upload', timeout: uploadTimeout, body: [head, uploadData.subarray(0, size), tail],
          headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}`, 'Content-Length': head.length + size + tail.length },
        });
      }
      default:
        throw new Error(`unknown kind ${kind}`);
    }
  }

  // ---- WebSocket clients: connected the whole run, counting TimeTick messages
  const ws = { opened: 0, failed: 0, closedEarly: 0, messages: 0, maxTickGapMs: 0, gapsOver3s: 0 };
  const sockets = [];
  let stopping = false;
  if (wsClients > 0) {
    const WebSocket = require('ws');
    await Promise.all(Array.from({ length: wsClients }, () => new Promise((resolve) => {
      const s = new WebSocket(`ws://127.0.0.1:${port}/ws`, { handshakeTimeout: 10000 });
      let lastTick = 0;
      let settled = false;
      const settle = () => { if (!settled) { settled = true; resolve(); } };
      s.on('open', () => { ws.opened++; lastTick = Date.now(); sockets.push(s); settle(); });
      s.on('message', (data) => {
        ws.messages++;
        if (String(data).includes('TimeTick')) {
          const now = Date.now();
          const gap = now - lastTick;
          if (gap > ws.maxTickGapMs) ws.maxTickGapMs = gap;
          if (gap > 3000) ws.gapsOver3s++;
          lastTick = now;
        }
      });
      s.on('error', () => { if (!settled) ws.failed++; settle(); });
      s.on('close', () => { if (!stopping && settled && lastTick) ws.closedEarly++; settle(); });
    })));
  }

  // ---- the load generator's own event-loop lag: a 100 ms timer's lateness.
  // A late client makes the server look slow; this tells the two apart.
  const loopLag = [];  // [epoch ms, ms late]
  let lagDue = performance.now() + 100;
  const lagTimer = setInterval(() => {
    const now = performance.now();
    loopLag.push([Date.now(), Math.max(0, now - lagDue)]);
    lagDue = now + 100;
  }, 100);

  // ---- HTTP workers
  const start = Date.now();
  const deadline = start + seconds * 1000;
  fs.writeFileSync(`${out}.started`, String(start));
  const maxPerWorker = 200000;  // a bound on the count as well as on the time
  async function worker() {
    for (let n = 0; n < maxPerWorker && Date.now() < deadline; n++) {
      let kind = pick();
      if (kind === 'upload') {
        if (uploadsStarted >= maxUploads || uploadsInFlight >= uploadsAtOnce) kind = 'static';
        else { uploadsStarted++; uploadsInFlight++; }
      }
      const t = Date.now();
      const r = await one(kind);
      if (kind === 'upload') uploadsInFlight--;
      records.push([kind, t, Date.now(), r.status, r.ms]);
      // A worker whose request failed at once waits a little, so a refusing
      // server is not met by a busy loop.
      if (typeof r.status !== 'number' && r.ms < 50) await sleep(50);
    }
  }
  await Promise.all(Array.from({ length: conns }, worker));
  const end = Date.now();
  clearInterval(lagTimer);
  stopping = true;
  for (const s of sockets) s.terminate();
  agent.destroy();

  // ---- phases and analysis
  const marks = readMarks(marksFile);
  const phases = {
    dbDown: marks.db_stop && [marks.db_stop, (marks.db_up || end) + DB_GRACE_MS],
    slowHeader: marks.flood_h_start && [marks.flood_h_start, marks.flood_h_end || end],
    slowRead: marks.flood_x_start && [marks.flood_x_start, marks.flood_x_end || end],
  };
  const overlaps = (rec, ph) => ph && rec[1] <= ph[1] && rec[2] >= ph[0];
  const phaseAt = (ms) => phaseOf(phases, ms);
  const perSecond = new Array(Math.ceil((end - start) / 1000) + 1).fill(0);  // answers (or give-ups) ending in each second
  const rel = (ms) => (ms ? ((ms - start) / 1000).toFixed(1) : null);
  const byKind = {};
  const unexpected = {};
  const noAnswer = {};
  const lat = { quiet: [], slowHeader: [], slowRead: [], dbDown: [] };
  const latStatic = { quiet: [], slowHeader: [], slowRead: [] };
  let dbFailureAnswers = 0;
  for (const rec of records) {
    const [kind, , , status, ms] = rec;
    byKind[kind] = (byKind[kind] || 0) + 1;
    // Expected statuses: the request overlapped the outage at all. Latency
    // and counts: the phase the request started in.
    const inDb = overlaps(rec, phases.dbDown);
    const where = phaseAt(rec[1]);
    const second = Math.floor((rec[2] - start) / 1000);
    if (second >= 0 && second < perSecond.length) perSecond[second]++;
    if (typeof status !== 'number') {
      noAnswer[`${kind} ${status} (${where})`] = (noAnswer[`${kind} ${status} (${where})`] || 0) + 1;
    } else if (status !== 200) {
      if (inDb && (DB_FAILURE[kind] || []).includes(status)) dbFailureAnswers++;
      else unexpected[`${kind} ${status} (${where})`] = (unexpected[`${kind} ${status} (${where})`] || 0) + 1;
    }
    if (kind === 'upload') continue;  // its latency is the transfer time of megabytes
    // A request without an answer counts with its time limit.
    lat[where].push(ms);
    if (kind === 'static' && where !== 'dbDown') latStatic[where].push(ms);
  }
  const summary = (arr) => ({ n: arr.length, p50: pct(arr, 50), p99: pct(arr, 99), max: pct(arr, 100) });
  const lagByPhase = { quiet: [], dbDown: [], slowHeader: [], slowRead: [] };
  for (const [t, late] of loopLag) lagByPhase[phaseAt(t)].push(late);

  let lost = null;
  if (target === 'ours' && process.env.SOAK_DB_PORT) {
    lost = await lostMessages(posted, sender).catch((e) => ({ error: e.message }));
  }
  const result = {
    target, seconds, conns, start, end, requests: records.length, byKind,
    uploads: uploadsStarted, unexpected, noAnswer, dbFailureAnswers,
    latency: Object.fromEntries(Object.entries(lat).map(([k, v]) => [k, summary(v)])),
    latencyStatic: Object.fromEntries(Object.entries(latStatic).map(([k, v]) => [k, summary(v)])),
    ws: { clients: wsClients, ...ws }, posted200: posted.length, lost, phases, perSecond,
    loopLag: Object.fromEntries(Object.entries(lagByPhase).map(([k, v]) => [k, summary(v)])),
    schedule: Object.fromEntries(Object.entries(marks).map(([k, v]) => [k, rel(v)])),
  };
  fs.writeFileSync(out, JSON.stringify(result, null, 1));
}

// The phase a moment of the run belongs to; the floods come after the
// outage and do not overlap it.
function phaseOf(phases, ms) {
  const within = (ph) => ph && ms >= ph[0] && ms <= ph[1];
  return within(phases.slowHeader) ? 'slowHeader' : within(phases.slowRead) ? 'slowRead'
    : within(phases.dbDown) ? 'dbDown' : 'quiet';
}

function readMarks(file) {
  const marks = {};
  if (!fs.existsSync(file)) return marks;
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const [name, ms] = line.trim().split(/\s+/);
    if (name && ms && !marks[name]) marks[name] = Number(ms);
  }
  return marks;
}

function pct(arr, p) {
  if (!arr.length) return null;
  const s = Float64Array.from(arr).sort();
  return s[Math.min(s.length - 1, Math.ceil((p / 100) * s.length) - 1)];
}

// Every message answered 200 must be a row of the message table.
async function lostMessages(posted, sender) {
  const mysql = require('mysql2/promise');
  const password = fs.readFileSync(process.env.SOAK_DB_PWFILE, 'utf8');
  const c = await mysql.createConnection({
    host: '127.0.0.1', port: Number(process.env.SOAK_DB_PORT), user: 'root', password,
    database: process.env.SOAK_DB_WHISPER, connectTimeout: 10000,
  });
  try {
    const [rows] = await c.query('SELECT msg FROM message WHERE src = ?', [sender]);
    const have = new Set(rows.map((r) => r.msg));
    const missing = posted.filter((m) => !have.has(m));
    return { checked: posted.length, rows: rows.length, missing: missing.length, examples: missing.slice(0, 5) };
  } finally {
    await c.end();
  }
}

// ------------------------------------------------------------------ report
function report() {
  const ours = JSON.parse(fs.readFileSync(process.env.SOAK_OURS, 'utf8'));
  const nginx = fs.existsSync(process.env.SOAK_NGINX || '') ? JSON.parse(fs.readFileSync(process.env.SOAK_NGINX, 'utf8')) : null;
  const samples = fs.readFileSync(process.env.SOAK_SAMPLES, 'utf8').trim().split('\n').map((l) => l.split(' '));
  const f = (v) => (v === null || v === undefined ? '-' : typeof v === 'number' ? (Number.isInteger(v) ? String(v) : v.toFixed(1)) : String(v));
  const pad = (s, n) => String(s).padEnd(n);
  const lpad = (s, n) => String(s).padStart(n);

  const counts = (o) => Object.values(o).reduce((a, b) => a + b, 0);
  const side = (name, r) => {
    if (!r) return;
    console.log(`\n== ${name}: ${r.requests} requests in ${r.seconds} s over ${r.conns} keep-alive connections` +
      (r.ws.clients ? ` + ${r.ws.clients} WebSocket clients` : ''));
    console.log(`   by kind: ${Object.entries(r.byKind).map(([k, v]) => `${k} ${v}`).join(', ')}`);
    console.log(`   phases (s from the start): ${Object.entries(r.schedule).map(([k, v]) => `${k} ${v}`).join(', ')}`);
    console.log(`   requests finished per second: ${r.perSecond.join(' ')}`);
    console.log(`   unexpected statuses: ${counts(r.unexpected)} (target 0)`);
    for (const [k, v] of Object.entries(r.unexpected)) console.log(`     ${k}: ${v}`);
    console.log(`   no answer (time limit or connection error): ${counts(r.noAnswer)} (target 0)`);
    for (const [k, v] of Object.entries(r.noAnswer)) console.log(`     ${k}: ${v}`);
    if (r.target === 'ours') {
      console.log(`   database-failure answers while MariaDB was down (expected): ${r.dbFailureAnswers}`);
      const l = r.lost;
      if (l && l.error) console.log(`   POST /whisper answered 200: ${r.posted200}; table check failed: ${l.error}`);
      else if (l) console.log(`   POST /whisper answered 200: ${l.checked}, missing from the table: ${l.missing} (target 0)${l.examples.length ? ` e.g. ${l.examples.join(' ')}` : ''}`);
      const w = r.ws;
      console.log(`   WebSocket: ${w.opened}/${w.clients} connected, ${w.failed} failed to connect, ${w.closedEarly} closed by the server early, ` +
        `${w.messages} messages, longest gap between TimeTicks ${w.maxTickGapMs} ms (${w.gapsOver3s} gaps over 3 s)`);
    }
  };
  side('ostrivo', ours);
  side('nginx', nginx);

  console.log('\n== latency (ms) by the phase a request started in; no answer counts as its time limit; uploads left out');
  console.log(`${pad('', 44)}${lpad('n', 8)}${lpad('p50', 9)}${lpad('p99', 9)}${lpad('max', 9)}`);
  const row = (label, s) => s && console.log(`${pad(label, 44)}${lpad(f(s.n), 8)}${lpad(f(s.p50), 9)}${lpad(f(s.p99), 9)}${lpad(f(s.max), 9)}`);
  row('ostrivo all kinds, no flood, database up', ours.latency.quiet);
  row('ostrivo all kinds, MariaDB down', ours.latency.dbDown);
  row('ostrivo all kinds, slow-header flood', ours.latency.slowHeader);
  row('ostrivo all kinds, slow-read flood', ours.latency.slowRead);
  row('ostrivo static files, no flood', ours.latencyStatic.quiet);
  row('ostrivo static files, slow-header flood', ours.latencyStatic.slowHeader);
  row('ostrivo static files, slow-read flood', ours.latencyStatic.slowRead);
  if (nginx) {
    row('nginx static files, no flood', nginx.latencyStatic.quiet);
    row('nginx static files, slow-header flood', nginx.latencyStatic.slowHeader);
    row('nginx static files, slow-read flood', nginx.latencyStatic.slowRead);
  }
  const ratio = (a, b) => (a && b && a.p99 && b.p99 ? (a.p99 / b.p99).toFixed(1) : '-');
  console.log(`p99 during/without flood: ostrivo slow-header ${ratio(ours.latency.slowHeader, ours.latency.quiet)} x, ` +
    `slow-read ${ratio(ours.latency.slowRead, ours.latency.quiet)} x` +
    (nginx ? `; nginx slow-header ${ratio(nginx.latencyStatic.slowHeader, nginx.latencyStatic.quiet)} x, ` +
      `slow-read ${ratio(nginx.latencyStatic.slowRead, nginx.latencyStatic.quiet)} x` : ''));

  cpuByPhase('ostrivo', ours, process.env.SOAK_CPU_OURS);
  cpuByPhase('nginx', nginx, process.env.SOAK_CPU_NGINX);

  console.log('\n== resident memory and open descriptors (target: at the end within 10 % of the start, descriptors back to the start count)');
  console.log(`${pad('', 34)}${lpad('VmRSS', 12)}${lpad('fds', 8)}`);
  for (const [server, label, kb, fds] of samples) {
    if (server === 'exit') continue;
    const mib = Number(kb) / 1024;
    console.log(`${pad(`${server} ${label.replace(/_/g, ' ')}`, 34)}${lpad(`${mib.toFixed(1)} MiB`, 12)}${lpad(fds, 8)}`);
  }
  for (const [server, label, kb] of samples) {
    if (server !== 'exit') continue;
    console.log(`exit status of ${label}: ${kb}`);
  }
}

// Who had the two cores in each phase, from bench/soak's once-a-second
// samples: the machine's busy share, the CPU of each process (100 % is one
// core), the server's clock-tick lag (its own histogram: the bucket bound
// under which 99 % and all of the phase's ticks fell) and the load
// generator's event-loop lag.
const PHASES = [['quiet', 'database up, no flood'], ['dbDown', 'MariaDB down'],
  ['slowHeader', 'slow-header flood'], ['slowRead', 'slow-read flood']];
function cpuByPhase(name, result, file) {
  if (!result || !file || !fs.existsSync(file)) return;
  const tck = Number(process.env.SOAK_CLK_TCK) || 100;
  const rows = fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((line) => {
    const [t, busy, all, server, main, db, load, flood, lag] = line.split(' ');
    const buckets = lag && lag !== '-' ? lag.split(',').map((b) => b.split('=')).map(([le, n]) => [le, Number(n)]) : null;
    return { t: Number(t), ticks: [busy, all, server, main, db, load, flood].map(Number), buckets };
  });
  const sums = {};
  for (let i = 1; i < rows.length; i++) {
    const a = rows[i - 1];
    const b = rows[i];
    const mid = (a.t + b.t) / 2;
    if (mid < result.start || mid > result.end) continue;
    const ph = phaseOf(result.phases, mid);
    const s = sums[ph] ||= { ms: 0, ticks: new Array(7).fill(0), buckets: null };
    s.ms += b.t - a.t;
    // A process that ended or restarted (MariaDB, a flood) between two
    // samples counts nothing for that second.
    b.ticks.forEach((v, k) => { s.ticks[k] += Math.max(0, v - a.ticks[k]); });
    if (a.buckets && b.buckets) {
      s.buckets ||= b.buckets.map(([le]) => [le, 0]);
      b.buckets.forEach(([, n], k) => { s.buckets[k][1] += Math.max(0, n - a.buckets[k][1]); });
    }
  }
  const bound = (buckets, share) => {
    if (!buckets) return '-';
    const total = buckets[buckets.length - 1][1];
    if (!total) return '-';
    const hit = buckets.find(([, n]) => n >= share * total);
    return hit[0] === '+Inf' ? `> ${buckets[buckets.length - 2][0]}` : `<= ${hit[0]}`;
  };
  const pctOfCore = (ticks, ms) => `${((ticks / tck) / (ms / 1000) * 100).toFixed(0)} %`;
  const lpad = (v, n) => String(v).padStart(n);
  console.log(`\n== ${name}: CPU by phase (100 % = one core${name === 'ostrivo' ? '; tick lag in s, from the server\'s own histogram' : ''}; load generator's event-loop lag in ms, p99/max)`);
  console.log(`${''.padEnd(24)}${lpad('s', 5)}${lpad('machine', 9)}${lpad('server', 8)}${name === 'ostrivo' ? lpad('main', 6) : ''}` +
    `${lpad('MariaDB', 9)}${lpad('load', 7)}${lpad('floods', 8)}${name === 'ostrivo' ? `${lpad('tick p99', 10)}${lpad('tick max', 10)}` : ''}${lpad('client lag', 14)}`);
  for (const [ph, label] of PHASES) {
    const s = sums[ph];
    if (!s || !s.ms) continue;
    const [busy, all, server, main, db, load, flood] = s.ticks;
    const lag = result.loopLag && result.loopLag[ph];
    console.log(`${label.padEnd(24)}${lpad((s.ms / 1000).toFixed(0), 5)}${lpad(`${all ? (busy / all * 100).toFixed(0) : '-'} %`, 9)}` +
      `${lpad(pctOfCore(server, s.ms), 8)}${name === 'ostrivo' ? lpad(pctOfCore(main, s.ms), 6) : ''}` +
      `${lpad(pctOfCore(db, s.ms), 9)}${lpad(pctOfCore(load, s.ms), 7)}${lpad(pctOfCore(flood, s.ms), 8)}` +
      `${name === 'ostrivo' ? `${lpad(bound(s.buckets, 0.99), 10)}${lpad(bound(s.buckets, 1), 10)}` : ''}` +
      `${lpad(lag && lag.n ? `${lag.p99.toFixed(0)}/${lag.max.toFixed(0)}` : '-', 14)}`);
  }
  if (name === 'ostrivo') {
    const all = Object.values(sums).filter((s) => s.buckets).map((s) => s.buckets);
    const whole = all.length ? all[0].map(([le], k) => [le, all.reduce((t, b) => t + b[k][1], 0)]) : null;
    console.log(`   clock tick over the whole run: p99 ${bound(whole, 0.99)} s, max ${bound(whole, 1)} s (target p99 <= 0.1 s, max <= 1 s)`);
  }
}

const mode = process.argv[2];
if (mode === 'load') await load();
else if (mode === 'report') report();
else { console.error('usage: node bench/soak.mjs load|report'); process.exit(2); }
process.exit(0);
