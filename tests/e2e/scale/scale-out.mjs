// Two instances behind HAProxy (deploy/haproxy/haproxy.cfg with loopback
// addresses), sharing the private MariaDB and one upload directory; run by
// scripts/scale-test.sh, which starts the database and exports
// OSTRIVO_DB_PORT and OSTRIVO_DB_PASSWORD_FILE.
//
// It shows: a site login through the balancer whose token either instance
// accepts; a whisper message sent through one instance and read through the
// other; a WebSocket client through HAProxy receiving ticks; and, under 20
// seconds of steady load through the balancer, a rolling restart (each
// instance in turn SIGTERM and started again) without a failed request;
// and that the instances log the client's address, which HAProxy's PROXY
// protocol header names, not HAProxy's own.
// Prints the figures; exits 1 on a failure.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { BIN, REPO, freePort, makeCert, sleep, waitForPort } from '../lib/server.mjs';
import { sha256 } from '../lib/client.mjs';
import { DOMAIN, SECRETS, call, dropDatabases, makeDatabases, testDb } from '../lib/services.mjs';
import { openSocket } from '../lib/ws.mjs';
import { ticks } from '../lib/hub.mjs';

const LOAD_SECONDS = 20;
const LOAD_CLIENTS = 8;
const LOAD_MAX_REQUESTS = 400000; // a bound beside the time
// HAProxy's address towards the instances; the test's clients come from
// 127.0.0.1, and one request from CLIENT_ADDRESS.
const BALANCER_ADDRESS = '127.0.0.3';
const CLIENT_ADDRESS = '127.0.0.2';
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-scale-'));
const children = new Set();
const failures = [];

function fail(what) {
  failures.push(what);
  console.log(`FAIL: ${what}`);
}

function check(ok, what) {
  if (ok) console.log(`ok: ${what}`);
  else fail(what);
}

/** GET on the loopback address; { status, text } or { error }. */
function get(port, p, agent, localAddress) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: p, agent, localAddress, headers: { Host: 'localhost' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
      res.on('error', (error) => resolve({ error }));
    });
    req.setTimeout(10000, () => req.destroy(new Error('no answer within 10 s')));
    req.on('error', (error) => resolve({ error }));
  });
}

async function makeInstance(name, db, uploads, extra) {
  const wd = path.join(root, name);
  fs.mkdirSync(path.join(wd, 'pub'), { recursive: true });
  fs.writeFileSync(path.join(wd, 'pub/favicon.ico'), 'i');
  fs.writeFileSync(path.join(wd, 'pub/x.txt'), 'alive');
  fs.symlinkSync(uploads, path.join(wd, 'upload'));
  makeCert(path.join(wd, 'cert'), DOMAIN);
  const ports = { http: await freePort(), https: await freePort(), status: await freePort() };
  const { port, password } = testDb();
  const conf = {
    http: ports.http, https: ports.https, status_listen: `127.0.0.1:${ports.status}`, domain: DOMAIN,
    db_host: '127.0.0.1', db_port: port, db_password_myauth: password, db_password_quarn: password,
    db_password_whisper: password, db_name_myauth: db.myauth, db_name_quarn: db.quarn, db_name_whisper: db.whisper,
    // HAProxy connects from its own loopback address (below), which must
    // send the PROXY protocol header; the test's direct calls come from 127.0.0.1.
    proxy_protocol: [BALANCER_ADDRESS],
    ...SECRETS, ...extra,
  };
  fs.writeFileSync(path.join(wd, 'conf.yaml'),
    Object.entries(conf).map(([k, v]) => `${k}: ${typeof v === 'string' || Array.isArray(v) ? JSON.stringify(v) : v}`).join('\n') + '\n');
  return { name, wd, ports, child: null, log: path.join(root, `${name}.log`) };
}

async function healthy(port, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const res = await get(port, '/healthz', false);
    if (res.status === 200) return true;
    await sleep(100);
  }
  return false;
}

async function startInstance(instance) {
  const out = fs.openSync(instance.log, 'a');
  const child = spawn(BIN, [], { cwd: instance.wd, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  children.add(child);
  child.exited = new Promise((resolve) => child.on('exit', (code) => { children.delete(child); resolve(code); }));
  instance.child = child;
  await waitForPort(instance.ports.http, 15000);
  if (!(await healthy(instance.ports.status))) throw new Error(`${instance.name} is not healthy`);
}

async function stopInstance(instance) {
  instance.child.kill('SIGTERM');
  const code = await Promise.race([instance.child.exited, sleep(20000).then(() => 'timeout')]);
  return code;
}

function haproxyConfig(a, b, front) {
  let cfg = fs.readFileSync(path.join(REPO, 'deploy/haproxy/haproxy.cfg'), 'utf8');
  const swap = (from, to) => {
    if (!cfg.includes(from)) throw new Error(`deploy/haproxy/haproxy.cfg has no "${from}"`);
    cfg = cfg.replace(from, to);
  };
  // A test needs few connections, and the machine may allow few descriptors.
  swap('maxconn 8000\n', 'maxconn 1000\n');
  swap('bind :80\n', `bind 127.0.0.1:${front.http}\n`);
  swap('bind :443\n', `bind 127.0.0.1:${front.https}\n`);
  cfg = cfg.replaceAll('send-proxy-v2\n', `send-proxy-v2 source ${BALANCER_ADDRESS}\n`);
  for (const [instance, address] of [[a, '10.0.0.11'], [b, '10.0.0.12']]) {
    swap(`${address}:80\n`, `127.0.0.1:${instance.ports.http} check port ${instance.ports.status}\n`);
    swap(`${address}:443\n`, `127.0.0.1:${instance.ports.https} check port ${instance.ports.status}\n`);
  }
  return cfg;
}

/** Steady GET load through the balancer; resolves the figures. */
async function steadyLoad(port, seconds) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: LOAD_CLIENTS });
  const end = Date.now() + seconds * 1000;
  const figures = { requests: 0, failed: 0, errors: {} };
  const worker = async () => {
    while (Date.now() < end && figures.requests < LOAD_MAX_REQUESTS) {
      const res = await get(port, '/pub/x.txt', agent);
      figures.requests++;
      if (res.status !== 200 || res.text !== 'alive') {
        figures.failed++;
        const key = res.error ? res.error.message : `status ${res.status}`;
        figures.errors[key] = (figures.errors[key] || 0) + 1;
      }
    }
  };
  const started = Date.now();
  await Promise.all(Array.from({ length: LOAD_CLIENTS }, worker));
  figures.seconds = (Date.now() - started) / 1000;
  agent.destroy();
  return figures;
}

async function main() {
  const db = await makeDatabases();
  const uploads = path.join(root, 'shared-upload');
  fs.mkdirSync(uploads);
  const a = await makeInstance('a', db, uploads, {});
  // Of the two, only A runs the whisper expiry sweep.
  const b = await makeInstance('b', db, uploads, { whisper_sweep: false });
  const front = { http: await freePort(), https: await freePort() };
  let haproxy;
  try {
    await startInstance(a);
    await startInstance(b);
    const cfg = path.join(root, 'haproxy.cfg');
    fs.writeFileSync(cfg, haproxyConfig(a, b, front));
    const haproxyLog = fs.openSync(path.join(root, 'haproxy.log'), 'a');
    haproxy = spawn('haproxy', ['-db', '-f', cfg], { stdio: ['ignore', haproxyLog, haproxyLog] });
    fs.closeSync(haproxyLog);
    children.add(haproxy);
    await waitForPort(front.http, 10000);
    await sleep(2500); // both servers through their first health checks

    // A site login through the balancer (HTTPS passed through by SNI).
    const login = await call(front.https, { method: 'POST', path: '/login', tls: true,
      json: { username: 'admin', password: sha256(SECRETS.site_seed_password_admin) } });
    check(login.status === 200 && login.json?.token, `site login through HAProxy (status ${login.status})`);
    const token = login.json?.token;
    for (const instance of [a, b]) {
      const put = await call(instance.ports.http, { method: 'PUT', path: '/quarn', token,
        form: { id: '0', title: `by ${instance.name}`, url: 'u' } });
      check(put.status === 200, `instance ${instance.name} accepts the token (PUT /quarn: ${put.status})`);
    }

    // A whisper message sent through A, read through B.
    const whisperLogin = async (port, username) => (await call(port, { method: 'POST', path: '/whisperLogin',
      json: { username, password: sha256(SECRETS.whisper_seed_password2) } })).json?.token;
    const alice = await whisperLogin(a.ports.http, 'alice');
    const bob = await whisperLogin(b.ports.http, 'bob');
    const text = `scale-${Date.now()}`;
    const sent = await call(a.ports.http, { method: 'POST', path: '/whisper', token: alice, form: { dst: 'bob', msg: text } });
    const read = await call(b.ports.http, { path: '/whisper', token: bob });
    check(sent.status === 200 && read.status === 200 && read.text.includes(text),
      `whisper sent through A (${sent.status}) is read through B (${read.status})`);

    // The client's address in the instances' logs, not HAProxy's.
    const marked = await get(front.http, '/pub/x.txt', false, CLIENT_ADDRESS);
    check(marked.status === 200, `GET through HAProxy from ${CLIENT_ADDRESS} (${marked.status ?? marked.error})`);
    const logged = () => [a, b].flatMap((i) => fs.readFileSync(i.log, 'utf8').split('\n')).filter((l) => l.includes('GET /pub/x.txt'));
    const deadline = Date.now() + 5000;
    while (!logged().some((l) => l.includes(`| ${CLIENT_ADDRESS} |`)) && Date.now() < deadline) await sleep(50);
    check(logged().some((l) => l.includes(`| ${CLIENT_ADDRESS} | GET /pub/x.txt`)), `an instance logs the client ${CLIENT_ADDRESS}`);
    check(!logged().some((l) => l.includes(`| ${BALANCER_ADDRESS} |`)), `no instance logs HAProxy's ${BALANCER_ADDRESS}`);

    // A WebSocket client through HAProxy.
    const ws = await openSocket(front.http);
    await ws.waitFor((c) => ticks(c).length >= 2, 'two ticks through HAProxy', 8000).then(
      () => check(true, 'WebSocket through HAProxy receives ticks'),
      (e) => fail(`WebSocket through HAProxy: ${e.message}`));
    ws.close();

    // Rolling restart under steady load.
    const load = steadyLoad(front.http, LOAD_SECONDS);
    const restarts = [];
    await sleep(2000);
    for (const instance of [a, b]) {
      const t0 = Date.now();
      const code = await stopInstance(instance);
      const stopped = Date.now();
      await startInstance(instance);
      restarts.push({ name: instance.name, exitCode: code, stopMs: stopped - t0, startMs: Date.now() - stopped });
      check(code === 0, `instance ${instance.name} ended with status 0 after SIGTERM (${code})`);
      await sleep(3000); // back in the balancer: two passed checks one second apart
    }
    const figures = await load;
    console.log(`load: ${figures.requests} requests in ${figures.seconds.toFixed(1)} s through HAProxy ` +
      `(${(figures.requests / figures.seconds).toFixed(0)}/s, ${LOAD_CLIENTS} keep-alive clients), ` +
      `${figures.failed} failed ${JSON.stringify(figures.errors)}`);
    for (const r of restarts)
      console.log(`restart ${r.name}: stopped in ${r.stopMs} ms (status ${r.exitCode}), healthy again ${r.startMs} ms later`);
    check(figures.requests > 0 && figures.failed === 0, 'zero failed requests during the rolling restart');
  } catch (error) {
    fail(error.stack || String(error));
  } finally {
    for (const child of children) child.kill('SIGTERM');
    await sleep(500);
    for (const child of children) child.kill('SIGKILL');
    await dropDatabases(db).catch(() => {});
    if (failures.length) {
      for (const name of ['a.log', 'b.log', 'haproxy.log']) {
        const file = path.join(root, name);
        if (fs.existsSync(file)) console.log(`--- ${name} (last lines) ---\n${fs.readFileSync(file, 'utf8').split('\n').slice(-25).join('\n')}`);
      }
    }
    fs.rmSync(root, { recursive: true, force: true });
  }
}

main().then(() => {
  console.log(failures.length ? `scale test: ${failures.length} failure(s)` : 'scale test: passed');
  process.exit(failures.length ? 1 : 0);
}, (error) => {
  console.error(error);
  for (const child of children) child.kill('SIGKILL');
  process.exit(1);
});
