// The status page on its own address (`status_listen`): /metrics follows the
// traffic, /healthz turns 503 once shutdown has begun, and an address that
// cannot be had leaves the server running without it.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import { startServer, freePort, sleep } from './lib/server.mjs';
import { get, request } from './lib/client.mjs';
import { openSocket } from './lib/ws.mjs';

const SITE = { 'pub/favicon.ico': 'i', 'pub/x.txt': 'alive', 'upload/': '' };

/** The samples of a scrape: { 'name{labels}': value }. */
async function scrape(port) {
  const res = await request(port, { path: '/metrics' });
  assert.equal(res.status, 200);
  assert.match(res.headers['content-type'], /^text\/plain; version=0\.0\.4/);
  const samples = {};
  for (const line of res.text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const m = /^(\S+) (\S+)$/.exec(line);
    assert.ok(m, `a sample line: ${line}`);
    samples[m[1]] = Number(m[2]);
  }
  return samples;
}

const requests = (route, cls) => `ostrivo_http_requests_total{route="${route}",class="${cls}"}`;
const moved = (before, after, key) => (after[key] ?? 0) - (before[key] ?? 0);

function upload(port, bytes) {
  const boundary = 'st4tus';
  const body = Buffer.concat([
    Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file0"; filename="m.txt"\r\n\r\n`),
    bytes,
    Buffer.from(`\r\n--${boundary}--\r\n`),
  ]);
  return request(port, { method: 'POST', path: '/upload', body,
    headers: { 'content-type': `multipart/form-data; boundary=${boundary}` } });
}

describe('status page', () => {
  let srv;
  let statusPort;
  before(async () => {
    statusPort = await freePort();
    srv = await startServer({ files: SITE, conf: { status_listen: `127.0.0.1:${statusPort}` } });
  });
  after(async () => { await srv.close(); });

  it('counters and gauges move with the traffic; the scrapes themselves are neither counted nor logged', async () => {
    const before = await scrape(statusPort);
    assert.equal(before.ostrivo_websocket_clients, 0);
    assert.equal(before.ostrivo_shutting_down, 0);
    assert.ok(Object.keys(before).some((k) => /^ostrivo_build_info\{version="[^"]+",date="\d{4}-\d{2}-\d{2}"\}$/.test(k)));

    for (let i = 0; i < 3; i++) assert.equal((await get(srv.httpPort, '/pub/x.txt')).status, 200);
    assert.equal((await get(srv.httpPort, '/no/such/page')).status, 410);
    assert.equal((await upload(srv.httpPort, Buffer.alloc(1000, 'u'))).status, 200);
    const ws = await openSocket(srv.httpPort);
    const idle = net.connect({ port: srv.httpPort, host: '127.0.0.1' });
    await new Promise((resolve) => idle.once('connect', resolve));

    let after;
    for (let i = 0; i < 50; i++) {
      after = await scrape(statusPort);
      // The idle connection is accepted on its own: connected at this end
      // does not yet mean counted at the server's.
      if (after.ostrivo_websocket_clients === 1 && after['ostrivo_open_connections{listener="http"}'] >= 1) break;
      await sleep(100);
    }
    assert.equal(moved(before, after, requests('middleware', '2xx')), 3);
    assert.equal(moved(before, after, requests('not_found', '4xx')), 1);
    assert.equal(moved(before, after, requests('/upload', '2xx')), 1);
    assert.equal(moved(before, after, requests('/ws', '1xx')), 1);
    assert.equal(moved(before, after, 'ostrivo_upload_bytes_total'), 1000);
    assert.equal(after.ostrivo_websocket_clients, 1);
    assert.ok(after['ostrivo_open_connections{listener="http"}'] >= 1);
    assert.equal(after['ostrivo_open_connections{listener="https"}'], 0);
    // Every line of the scrapes so far, had they logged one, is in before
    // that of a request made after them.
    const fence = await srv.logFence();
    assert.ok(!srv.messages().slice(0, fence).some((m) => m.startsWith('[http]') && /\/(metrics|healthz)\b/.test(m)),
      'scrapes are not logged');
    assert.ok(!Object.keys(after).some((k) => k.includes('/metrics')), 'scrapes are not counted');

    ws.close();
    idle.destroy();
  });

  it('answers only /metrics and /healthz, and only on its own address', async () => {
    assert.equal((await request(statusPort, { path: '/' })).status, 404);
    assert.equal((await request(statusPort, { method: 'POST', path: '/metrics', body: '' })).status, 405);
    const health = await request(statusPort, { path: '/healthz' });
    assert.equal(health.status, 200);
    assert.equal(health.text, 'ok\n');
    assert.equal((await get(srv.httpPort, '/metrics')).status, 410);
    assert.equal((await get(srv.httpPort, '/healthz')).status, 410);
  });
});

describe('/healthz during shutdown', () => {
  it('answers 503 once shutdown has begun, while a request still runs', async () => {
    const statusPort = await freePort();
    const srv = await startServer({ files: SITE, conf: { status_listen: `127.0.0.1:${statusPort}` } });
    try {
      // An upload whose body is still arriving keeps the shutdown waiting.
      // Its head has been read once the server has answered 100 Continue.
      const slow = net.connect({ port: srv.httpPort, host: '127.0.0.1' });
      await new Promise((resolve) => slow.once('connect', resolve));
      let got = '';
      const headRead = new Promise((resolve, reject) => {
        slow.on('data', (c) => { got += c; if (got.includes('\r\n\r\n')) resolve(); });
        slow.once('close', () => reject(new Error(`closed before 100 Continue: ${got}`)));
      });
      slow.write('POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=zz\r\n' +
        'Content-Length: 100000\r\nExpect: 100-continue\r\n\r\n');
      await headRead;
      assert.match(got, /^HTTP\/1\.1 100 Continue\r\n/);
      slow.write('--zz\r\nContent-Disposition: form-data; name="file0"; filename="a.txt"\r\n\r\nabc');
      assert.equal((await request(statusPort, { path: '/healthz' })).status, 200);
      const since = srv.mark();
      srv.child.kill('SIGTERM');
      await srv.waitForLog(/^Start shutting down the service$/, 10000, since);
      const health = await request(statusPort, { path: '/healthz' });
      assert.equal(health.status, 503);
      assert.equal(health.text, 'shutting down\n');
      assert.equal((await scrape(statusPort)).ostrivo_shutting_down, 1);
      slow.destroy();
      assert.equal(await srv.stop(), 0);
    } finally {
      await srv.close();
    }
  });
});

describe('status_listen that cannot be had', () => {
  let holder;
  let heldPort;
  before(async () => {
    holder = net.createServer();
    await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
    heldPort = holder.address().port;
  });
  after(() => holder.close());

  it('a port in use: one clear line, and the server starts without the status page', async () => {
    const srv = await startServer({ files: SITE, conf: { status_listen: `127.0.0.1:${heldPort}` } });
    try {
      assert.ok(srv.messages().some((m) => /^status_listen 127\.0\.0\.1:\d+: .+: no status page$/.test(m)), srv.tail());
      assert.equal((await get(srv.httpPort, '/pub/x.txt')).text, 'alive');
      assert.equal(await srv.stop(), 0);
    } finally {
      await srv.close();
    }
  });

  // Values the setting does not allow are mistakes of conf.yaml: named with its other findings, they stop the start.
  const mistakes = [
    ['no port', 'localhost', /^bad value for setting status_listen: "localhost" is not allowed; allowed: "address:port" .*\(conf\.yaml:\d+\); the server does not start$/],
    ['an address that is no address', 'no-such-host:9145', /^bad value for setting status_listen: "no-such-host:9145" is not allowed; allowed: "address:port" .*\(conf\.yaml:\d+\); the server does not start$/],
  ];
  for (const [name, value, line] of mistakes) {
    it(`${name}: one clear line, and the start stops with exit status 1`, async () => {
      const srv = await startServer({ files: SITE, conf: { status_listen: value }, waitReady: false, certs: [] });
      try {
        assert.deepEqual(await srv.exited, { code: 1, signal: null }, srv.tail());
        assert.ok(srv.messages().some((m) => line.test(m)), srv.tail());
      } finally {
        await srv.close();
      }
    });
  }
});
