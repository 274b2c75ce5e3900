// The real client's address behind a balancer (the PROXY protocol, v1 and
// v2, from the listed addresses only) and behind trusted proxies
// (X-Forwarded-For, Forwarded): what the request log and the access log say.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';

import { startServer } from './lib/server.mjs';
import { request } from './lib/client.mjs';
import { waitFor } from './lib/wait.mjs';

const SITE = { 'pub/favicon.ico': 'i', 'pub/x.txt': 'here' };

function v2Header(client, port = 51234) {
  const parts = client.split('.').map(Number);
  const header = Buffer.alloc(28);
  Buffer.from('\r\n\r\n\0\r\nQUIT\n', 'latin1').copy(header, 0);
  header[12] = 0x21; // version 2, PROXY
  header[13] = 0x11; // TCP over IPv4
  header.writeUInt16BE(12, 14);
  parts.forEach((b, i) => { header[16 + i] = b; });
  [127, 0, 0, 1].forEach((b, i) => { header[20 + i] = b; });
  header.writeUInt16BE(port, 24);
  header.writeUInt16BE(443, 26);
  return header;
}

/** Sends `prefix` then a GET on a plain connection; resolves the raw answer ('' when closed without one). */
function plainExchange(port, prefix, target = '/pub/x.txt') {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port, host: '127.0.0.1' });
    let got = '';
    sock.on('connect', () => {
      if (prefix) sock.write(prefix);
      sock.write(`GET ${target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n`);
    });
    sock.on('data', (c) => { got += c; });
    sock.on('end', () => resolve(got));
    sock.on('error', (err) => (err.code === 'ECONNRESET' ? resolve(got) : reject(err)));
  });
}

/** The PROXY header, then TLS and a GET over it. */
function tlsExchange(port, prefix, target) {
  return new Promise((resolve, reject) => {
    const raw = net.connect({ port, host: '127.0.0.1' }, () => {
      raw.write(prefix);
      const sock = tls.connect({ socket: raw, servername: 'localhost', rejectUnauthorized: false }, () => {
        sock.write(`GET ${target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n`);
      });
      let got = '';
      sock.on('data', (c) => { got += c; });
      sock.on('end', () => resolve(got));
      sock.on('error', reject);
    });
    raw.on('error', reject);
  });
}

const accessLines = (srv) => {
  const file = path.join(srv.wd, 'access.log');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
};

describe('the PROXY protocol', () => {
  let srv;
  before(async () => {
    srv = await startServer({ conf: { proxy_protocol: ['127.0.0.1'], access_log: 'access.log' }, files: SITE });
  });
  after(async () => { await srv.close(); });

  const cases = [
    ['v1', 'plain', 'PROXY TCP4 203.0.113.7 127.0.0.1 51234 80\r\n', '203.0.113.7'],
    ['v2', 'plain', v2Header('198.51.100.23'), '198.51.100.23'],
    ['v1 UNKNOWN (a health check)', 'plain', 'PROXY UNKNOWN\r\n', '127.0.0.1'],
    ['v2', 'TLS', v2Header('192.0.2.44'), '192.0.2.44'],
    ['v1', 'TLS', 'PROXY TCP6 2001:db8::9 ::1 51234 443\r\n', '2001:db8::9'],
  ];
  for (const [version, over, header, client] of cases) {
    it(`${version} over ${over}: the console and the access log show ${client}`, async () => {
      const target = `/pub/x.txt?case=${encodeURIComponent(version + over)}`;
      const since = srv.mark();
      const answer = over === 'TLS' ? await tlsExchange(srv.httpsPort, header, target) : await plainExchange(srv.httpPort, header, target);
      assert.match(answer, /^HTTP\/1\.1 200/);
      const { line } = await srv.waitForLog(new RegExp(`^\\[http\\] 200 \\| .* \\| ${client.replace(/\./g, '\\.')} \\| GET /pub/x\\.txt$`), 10000, since);
      assert.ok(line);
      const logged = await waitFor(() => accessLines(srv).find((l) => l.includes(target)), 10000, 'the access line');
      assert.ok(logged.split(' ')[1] === client, logged);
    });
  }

  it('a listed peer without a header: closed, with a line naming the peer', async () => {
    const since = srv.mark();
    const answer = await plainExchange(srv.httpPort, null);
    assert.equal(answer, '');
    await srv.waitForLog(/^proxy_protocol: 127\.0\.0\.1: not a PROXY protocol header; connection closed$/, 10000, since);
  });
});

describe('a PROXY header from a peer that is not listed', () => {
  it('is an error (400), and the log shows the peer', async () => {
    const srv = await startServer({ conf: { proxy_protocol: ['10.9.9.9', '2001:db8::/32'] }, files: SITE });
    try {
      const since = srv.mark();
      const answer = await plainExchange(srv.httpPort, 'PROXY TCP4 203.0.113.7 127.0.0.1 51234 80\r\n');
      assert.match(answer, /^HTTP\/1\.1 400/);
      assert.ok(!srv.messages(since).some((m) => m.includes('203.0.113.7')), srv.messages(since).join('\n'));
      // An ordinary request from it is served as ever.
      assert.equal((await request(srv.httpPort, { path: '/pub/x.txt' })).text, 'here');
      await srv.waitForLog(/^\[http\] 200 \| .* \| 127\.0\.0\.1 \| GET \/pub\/x\.txt$/, 10000, since);
    } finally {
      await srv.close();
    }
  });
});

describe('trusted_proxies', () => {
  const cases = [
    ['the peer trusted: the rightmost untrusted address of X-Forwarded-For', ['127.0.0.1', '10.0.0.0/8'], { 'X-Forwarded-For': '198.51.100.1, 203.0.113.9, 10.0.0.2' }, '203.0.113.9'],
    ['the peer trusted: Forwarded', ['127.0.0.1'], { Forwarded: 'for="[2001:db8::7]:4711";proto=https' }, '2001:db8::7'],
    ['the peer not trusted: the peer', ['10.0.0.0/8'], { 'X-Forwarded-For': '203.0.113.9' }, '127.0.0.1'],
  ];
  for (const [name, trusted, headers, client] of cases) {
    it(name, async () => {
      const srv = await startServer({ conf: { trusted_proxies: trusted, access_log: 'access.log' }, files: SITE });
      try {
        const since = srv.mark();
        assert.equal((await request(srv.httpPort, { path: '/pub/x.txt', headers })).status, 200);
        await srv.waitForLog(new RegExp(`^\\[http\\] 200 \\| .* \\| ${client.replace(/[.]/g, '\\.')} \\| GET /pub/x\\.txt$`), 10000, since);
        const logged = await waitFor(() => accessLines(srv)[0], 10000, 'the access line');
        assert.equal(logged.split(' ')[1], client);
      } finally {
        await srv.close();
      }
    });
  }
});
