// access_log: one line per request in Apache's vhost_combined format (read
// by goaccess --log-format=VCOMBINED) or as JSON, reopened by SIGUSR1 after
// a rotation; the console's request line stays as it is.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { startServer } from './lib/server.mjs';
import { request, h2Request } from './lib/client.mjs';
import { waitFor } from './lib/wait.mjs';

const SITE = { 'pub/favicon.ico': 'i', 'pub/x.txt': 'twelve bytes' };

const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
const linesOf = (file) => read(file).split('\n').filter(Boolean);

/** The requests every format is tried with, and what each line must say. */
async function sendRequests(srv) {
  await request(srv.httpPort, { path: '/pub/x.txt?lang=jp&a=1', headers: { Host: 'shop.example:8080', Referer: 'http://ref.example/a', 'User-Agent': 'tester/1.0 "quoted"' } });
  await request(srv.httpPort, { method: 'HEAD', path: '/pub/x.txt', headers: { Host: 'shop.example' } });
  await request(srv.httpsPort, { path: '/nothing', tlsOptions: { servername: 'localhost' }, headers: { 'User-Agent': 'tls-client' } });
  await h2Request(srv.httpsPort, { path: '/pub/x.txt' });
}

describe('access_log in vhost_combined', () => {
  let srv;
  let file;
  before(async () => {
    srv = await startServer({ conf: { access_log: 'access.log', http2: true }, files: SITE });
    file = path.join(srv.wd, 'access.log');
  });
  after(async () => { await srv.close(); });

  it('one line per request: host:port, client, time, request line with query and protocol, status, bytes, referer, agent', async () => {
    const since = srv.mark();
    await sendRequests(srv);
    const lines = await waitFor(() => linesOf(file).length >= 4 && linesOf(file), 10000, 'four access lines', { seen: () => read(file) });
    const date = String.raw`\[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\]`;
    const want = [
      new RegExp(String.raw`^shop\.example:${srv.httpPort} 127\.0\.0\.1 - - ${date} "GET /pub/x\.txt\?lang=jp&a=1 HTTP/1\.1" 200 12 "http://ref\.example/a" "tester/1\.0 \\"quoted\\""$`),
      new RegExp(String.raw`^shop\.example:${srv.httpPort} 127\.0\.0\.1 - - ${date} "HEAD /pub/x\.txt HTTP/1\.1" 200 - "-" "-"$`),
      new RegExp(String.raw`^127\.0\.0\.1:${srv.httpsPort} 127\.0\.0\.1 - - ${date} "GET /nothing HTTP/1\.1" 410 \d+ "-" "tls-client"$`),
      new RegExp(String.raw`^localhost:${srv.httpsPort} 127\.0\.0\.1 - - ${date} "GET /pub/x\.txt HTTP/2\.0" 200 12 "-" "-"$`),
    ];
    assert.equal(lines.length, 4, lines.join('\n'));
    want.forEach((re, i) => assert.match(lines[i], re));
    // The console's line is as it was: no host, no query.
    const consoleLines = srv.messages(since).filter((m) => m.startsWith('[http]'));
    assert.match(consoleLines[0], /^\[http\] 200 \| \d+\.\d{3}ms \| 127\.0\.0\.1 \| GET \/pub\/x\.txt$/);
  });

  it('goaccess --log-format=VCOMBINED reads every line', async () => {
    await waitFor(() => linesOf(file).length >= 4, 10000, 'the lines of the test before');
    const report = JSON.parse(execFileSync('goaccess', [file, '--log-format=VCOMBINED', '-o', 'json', '--no-global-config'], { encoding: 'utf8' }));
    assert.equal(report.general.total_requests, linesOf(file).length);
    assert.equal(report.general.failed_requests, 0);
    const hosts = report.vhosts.data.map((d) => d.data).sort();
    assert.deepEqual(hosts, ['127.0.0.1', 'localhost', 'shop.example']);
  });

  it('SIGUSR1 after a rotation: the new lines go to a new file under the same name', async () => {
    await waitFor(() => linesOf(file).length >= 4, 10000, 'the lines of the tests before');
    const before = linesOf(file).length;
    fs.renameSync(file, `${file}.1`);
    const since = srv.mark();
    process.kill(srv.pid, 'SIGUSR1');
    await srv.waitForLog(new RegExp(`^SIGUSR1: reopened access\\.log$`), 10000, since);
    await request(srv.httpPort, { path: '/pub/x.txt?after=rotation' });
    const lines = await waitFor(() => linesOf(file).length >= 1 && linesOf(file), 10000, 'a line in the new file', { seen: () => read(file) });
    assert.equal(lines.length, 1);
    assert.match(lines[0], /"GET \/pub\/x\.txt\?after=rotation HTTP\/1\.1" 200 12/);
    assert.equal(linesOf(`${file}.1`).length, before, 'nothing more in the rotated file');
  });
});

describe('access_log_format: json', () => {
  it('the same fields plus protocol and duration, one object per line', async () => {
    const srv = await startServer({ conf: { access_log: 'access.json', access_log_format: 'json', http2: true }, files: SITE });
    try {
      const file = path.join(srv.wd, 'access.json');
      await sendRequests(srv);
      const lines = await waitFor(() => linesOf(file).length >= 4 && linesOf(file), 10000, 'four access lines', { seen: () => read(file) });
      const records = lines.map((l) => JSON.parse(l));
      assert.equal(records.length, 4);
      const [first, head, tls, h2] = records;
      assert.deepEqual({ ...first, time: undefined, duration_ms: undefined }, {
        host: 'shop.example', port: srv.httpPort, client: '127.0.0.1', identity: '-', user: '-', time: undefined,
        method: 'GET', target: '/pub/x.txt?lang=jp&a=1', protocol: 'HTTP/1.1', status: 200, bytes: 12,
        referer: 'http://ref.example/a', user_agent: 'tester/1.0 "quoted"', duration_ms: undefined,
      });
      assert.match(first.time, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{4}$/);
      assert.equal(typeof first.duration_ms, 'number');
      assert.ok(first.duration_ms >= 0);
      assert.equal(head.bytes, 0);
      assert.equal(tls.port, srv.httpsPort);
      assert.equal(tls.status, 410);
      assert.equal(h2.protocol, 'HTTP/2.0');
    } finally {
      await srv.close();
    }
  });

  it('a file that cannot be opened stops the start', async () => {
    const srv = await startServer({ conf: { access_log: 'no/such/dir/access.log' }, files: SITE, waitReady: false, certs: [] });
    try {
      const exit = await srv.exited;
      assert.deepEqual(exit, { code: 1, signal: null });
      assert.ok(srv.messages().includes('access_log: cannot open no/such/dir/access.log: No such file or directory; the server does not start'), srv.tail());
    } finally {
      await srv.close();
    }
  });
});
