// https_redirect and hsts: plain HTTP sent on to HTTPS (but ACME's HTTP-01
// path), and Strict-Transport-Security on HTTPS answers only.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer } from './lib/server.mjs';
import { request, h2Request } from './lib/client.mjs';

const SITE = { 'pub/favicon.ico': 'i', 'pub/x.txt': 'here' };

describe('https_redirect and hsts set', () => {
  let srv;
  before(async () => {
    srv = await startServer({ conf: { https_redirect: true, hsts: 31536000, hsts_subdomains: true }, files: SITE });
  });
  after(async () => { await srv.close(); });

  const cases = [
    ['GET with a query', 'GET', '/pub/x.txt?lang=jp&a=1', 'shop.example', (p) => `https://shop.example:${p}/pub/x.txt?lang=jp&a=1`],
    ['POST keeps its target', 'POST', '/login', 'shop.example:8080', (p) => `https://shop.example:${p}/login`],
    ['an unknown path too', 'GET', '/nothing', 'localhost', (p) => `https://localhost:${p}/nothing`],
  ];
  for (const [name, method, path, host, location] of cases) {
    it(`plain HTTP, ${name}: 308 to the same host on the HTTPS port`, async () => {
      const res = await request(srv.httpPort, { method, path, headers: { Host: host } });
      assert.equal(res.status, 308);
      assert.equal(res.headers.location, location(srv.httpsPort));
      assert.equal(res.headers['strict-transport-security'], undefined, 'never on plain HTTP');
    });
  }

  it("ACME's HTTP-01 path is not redirected", async () => {
    const res = await request(srv.httpPort, { path: '/.well-known/acme-challenge/unknown-token' });
    assert.equal(res.status, 404);
    assert.equal(res.headers.location, undefined);
  });

  it('HTTPS answers carry Strict-Transport-Security, over HTTP/1.1', async () => {
    for (const path of ['/pub/x.txt', '/nothing']) {
      const res = await request(srv.httpsPort, { path, tlsOptions: { servername: 'localhost' } });
      assert.equal(res.headers['strict-transport-security'], 'max-age=31536000; includeSubDomains', path);
    }
  });
});

describe('HTTP/2 and the defaults', () => {
  it('over HTTP/2 too, with preload', async () => {
    const srv = await startServer({ conf: { http2: true, hsts: 63072000, hsts_subdomains: true, hsts_preload: true }, files: SITE });
    try {
      const res = await h2Request(srv.httpsPort, { path: '/pub/x.txt' });
      assert.equal(res.status, 200);
      assert.equal(res.headers['strict-transport-security'], 'max-age=63072000; includeSubDomains; preload');
      // No redirect asked: plain HTTP is served.
      assert.equal((await request(srv.httpPort, { path: '/pub/x.txt' })).text, 'here');
    } finally {
      await srv.close();
    }
  });

  it('without the settings: no redirect, no header', async () => {
    const srv = await startServer({ files: SITE });
    try {
      const plain = await request(srv.httpPort, { path: '/pub/x.txt' });
      assert.equal(plain.status, 200);
      const secure = await request(srv.httpsPort, { path: '/pub/x.txt', tlsOptions: { servername: 'localhost' } });
      assert.equal(secure.headers['strict-transport-security'], undefined);
    } finally {
      await srv.close();
    }
  });
});
