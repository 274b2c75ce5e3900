// HTTPS: certificate choice per server name, its cache, ALPN and protocol versions.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';

import { startServer, makeCert } from './lib/server.mjs';
import { tlsProbe, request } from './lib/client.mjs';

const CERT_LINE = /^(Use Certificate in directory |Use default Certificate for|Load error: |2----|no certificate$)/;

let probeNo = 0;

/**
 * Handshake with `servername`, GET a unique path over it, and return the probe
 * result together with the certificate lines logged for this handshake.
 */
async function probe(srv, servername, opts = {}) {
  const since = srv.mark();
  const p = `/tls-probe-${++probeNo}`;
  const result = await tlsProbe(srv.httpsPort, { servername, path: p, ...opts });
  if (result.ok) {
    await srv.waitForLog(new RegExp(`^\\[http\\] \\d{3} \\|.* \\| GET ${p}$`), 5000, since);
  } else {
    // Make sure everything the failed handshake logged is in: one HTTP round trip.
    const marker = `/tls-failed-${probeNo}`;
    await request(srv.httpPort, { path: marker });
    await srv.waitForLog(new RegExp(`GET ${marker}$`), 5000, since);
  }
  const certLines = srv.messages(since).filter((m) => CERT_LINE.test(m));
  return { ...result, certLines };
}

const cn = (r) => r.cert?.subject?.CN;

/** `got` has as many lines as `want`, each equal to its string or matching its RegExp. */
function assertLines(got, want) {
  assert.equal(got.length, want.length, `lines:\n${got.join('\n')}`);
  want.forEach((w, i) => (w instanceof RegExp ? assert.match(got[i], w) : assert.equal(got[i], w)));
}

/** A client limited to one TLS version and otherwise permissive, so that the server alone decides. */
function limitedTo(srv, version) {
  return tlsProbe(srv.httpsPort, {
    servername: 'localhost', minVersion: version, maxVersion: version, ciphers: 'DEFAULT:@SECLEVEL=0',
  });
}

function assertVersionOutcome(r, version, ok) {
  assert.equal(r.ok, ok, r.ok ? `negotiated ${r.protocol}` : String(r.error));
  if (ok) assert.equal(r.protocol, version);
}

describe('certificate selection', () => {
  let srv;
  before(async () => {
    srv = await startServer({
      certs: ['localhost', 'example.test', 'other.test', 'solo'],
      files: { 'pub/favicon.ico': 'i', 'pub/x.txt': 'pub-x-over-tls' },
    });
  });
  after(async () => { await srv?.close(); });

  const choices = [
    // what, server name, certificate (its CN), the certificate lines of each handshake in turn
    ['x.y.z uses the pair of y.z, read once', 'www.example.test', 'example.test', [
      ['Use Certificate in directory example.test.key'], [], [],
    ]],
    ['the name is compared in lower case', 'WWW.Example.TEST', 'example.test', [[]]],
    ['y.z is read once, then answered from the cache without a log line', 'other.test', 'other.test', [
      ['Use Certificate in directory other.test.key'], [], [],
    ]],
    ['a name without dots uses its own pair', 'solo', 'solo', [['Use Certificate in directory solo.key']]],
    ['no server name: the default pair, cached under the empty name', '', 'localhost', [
      [/^Use default Certificate for\s*$/], [],
    ]],
  ];
  for (const [what, servername, certificate, handshakes] of choices) {
    it(what, async () => {
      for (const [i, lines] of handshakes.entries()) {
        const r = await probe(srv, servername);
        assert.ok(r.ok, `handshake ${i + 1}: ${r.error}`);
        assert.equal(cn(r), certificate, `handshake ${i + 1}`);
        assertLines(r.certLines, lines);
      }
    });
  }

  it('x.y.z without a pair for y.z: the default pair, nothing cached, so a pair that appears is used', async () => {
    const first = await probe(srv, 'a.missing.test');
    assert.ok(first.ok, String(first.error));
    assert.equal(cn(first), 'localhost');
    // One line a minute says that names got the default pair: the empty
    // name's above said it, unless a minute has passed since.
    assert.ok(first.certLines.every((l) => l === 'Use default Certificate for missing.test (no cert/missing.test.crt and .key)'),
      first.certLines.join('\n'));

    makeCert(path.join(srv.wd, 'cert'), 'missing.test');
    const appeared = await probe(srv, 'b.missing.test');
    assert.equal(cn(appeared), 'missing.test');
    assert.deepEqual(appeared.certLines, ['Use Certificate in directory missing.test.key']);
  });

  it('serves the same routes over HTTPS', async () => {
    const res = await request(srv.httpsPort, {
      path: '/pub/x.txt', headers: { Host: 'localhost' }, tlsOptions: { servername: 'localhost' },
    });
    assert.equal(res.status, 200);
    assert.equal(res.text, 'pub-x-over-tls');
    const missing = await request(srv.httpsPort, { path: '/nothing', tlsOptions: { servername: 'localhost' } });
    assert.equal(missing.status, 410);
  });

  it('offers only http/1.1 by ALPN', async () => {
    const r = await probe(srv, 'localhost', { alpn: ['h2', 'http/1.1'] });
    assert.ok(r.ok, String(r.error));
    assert.equal(r.alpn, 'http/1.1');
    assert.equal(r.response?.status, 410);
  });

  const versions = [['TLSv1.3', true], ['TLSv1.2', true], ['TLSv1.1', false], ['TLSv1', false]];
  for (const [version, ok] of versions) {
    it(`client limited to ${version}: ${ok ? 'accepted' : 'refused'}`, async () => {
      const r = await limitedTo(srv, version);
      assertVersionOutcome(r, version, ok);
      if (!ok) assert.match(String(r.error), /protocol version/i);
    });
  }
});

describe('server names that are no host names', () => {
  let srv;
  let outside;
  before(async () => {
    srv = await startServer({ certs: ['localhost', 'good.test'], files: { 'pub/favicon.ico': 'i' } });
    // Pairs a path could reach: beside the working directory and inside it, out of cert/.
    outside = await fsp.mkdtemp(path.join(os.tmpdir(), 'ostrivo-elsewhere-'));
    makeCert(outside, 'evil');
    makeCert(path.join(srv.wd, 'inside'), 'evil');
  });
  after(async () => {
    await srv?.close();
    if (outside) await fsp.rm(outside, { recursive: true, force: true });
  });

  it('never load a pair from a path: every such name gets the default pair', async () => {
    const away = path.basename(outside);
    const names = [
      `a./../../${away}/evil`, `x.y/../../../${away}/evil`, 'a./../inside/evil', 'a.b/../inside/evil',
      '../inside/evil', 'inside/evil', 'a..good.test', '.good.test', 'good.test.', 'good_test', 'g\u00f6od.test',
      `${'a'.repeat(250)}.good.test`,
    ];
    for (const servername of names) {
      const r = await probe(srv, servername, { host: 'localhost' });
      assert.ok(r.ok, `${servername}: ${r.error}`);
      assert.equal(cn(r), 'localhost', servername);
      assert.ok(!r.certLines.some((l) => /evil|inside|\.\./.test(l)), `${servername}: ${r.certLines}`);
    }
    // The name with its dots in place still gets its own pair.
    const good = await probe(srv, 'www.good.test');
    assert.equal(cn(good), 'good.test');
  });

  it('share the default pair: many distinct names log one line, and nothing is read per name', async () => {
    const since = srv.mark();
    for (let i = 0; i < 60; i++) {
      const r = await probe(srv, `n${i}.unknown${i}.test`);
      assert.equal(cn(r), 'localhost');
    }
    const lines = srv.messages(since).filter((m) => CERT_LINE.test(m));
    assert.ok(lines.length <= 1, lines.join('\n'));
    assert.ok(!lines.some((l) => /^Load error/.test(l)), lines.join('\n'));
  });
});

describe('no certificate at all', () => {
  let srv;
  before(async () => {
    srv = await startServer({ certs: [], files: { 'pub/favicon.ico': 'i', 'pub/x.txt': 'still-here' } });
  });
  after(async () => { await srv?.close(); });

  it('the handshake fails, the log says why, and nothing is cached', async () => {
    for (let i = 0; i < 2; i++) {
      const r = await probe(srv, 'www.example.test');
      assert.equal(r.ok, false);
      assertLines(r.certLines, ['Load error: example.test.crt and example.test.key', /^2----./, 'no certificate']);
    }
    const bare = await probe(srv, '');
    assert.equal(bare.ok, false);
    assertLines(bare.certLines, [/^2----./, 'no certificate']);
  });

  it('HTTP keeps serving', async () => {
    const res = await request(srv.httpPort, { path: '/pub/x.txt', headers: { Host: 'localhost' } });
    assert.equal(res.status, 200);
    assert.equal(res.text, 'still-here');
  });
});

describe('minimum TLS version setting', () => {
  let srv;
  before(async () => {
    srv = await startServer({ conf: { tls_min_version: '1.1' } });
  });
  after(async () => { await srv?.close(); });

  const versions = [['TLSv1.1', true], ['TLSv1', false]];
  for (const [v, ok] of versions) {
    it(`tls_min_version 1.1: a ${v} client is ${ok ? 'accepted' : 'refused'}`, async () => {
      assertVersionOutcome(await limitedTo(srv, v), v, ok);
    });
  }
});

describe('TLS 1.2 cipher suites', () => {
  const CBC = 'ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:@SECLEVEL=0';
  const AEAD = ['ECDHE-ECDSA-AES128-GCM-SHA256', 'ECDHE-ECDSA-AES256-GCM-SHA384', 'ECDHE-ECDSA-CHACHA20-POLY1305'];
  // [tls_min_version, client's suites, accepted]
  const cases = [
    [undefined, CBC, false],
    ['1.3', CBC, false],
    ['1.0', CBC, true],
    ...AEAD.map((suite) => [undefined, suite, true]),
  ];
  const servers = new Map();
  before(async () => {
    for (const min of new Set(cases.map(([m]) => m))) {
      servers.set(min, await startServer({ conf: min ? { tls_min_version: min } : {} }));
    }
  });
  after(async () => { for (const srv of servers.values()) await srv.close(); });

  for (const [min, ciphers, ok] of cases) {
    it(`tls_min_version ${min ?? 'default'}: a TLS 1.2 client offering ${ciphers.split(':')[0]}... is ${ok ? 'accepted' : 'refused'}`, async () => {
      const r = await tlsProbe(servers.get(min).httpsPort, {
        servername: 'localhost', minVersion: 'TLSv1.2', maxVersion: 'TLSv1.2', ciphers,
      });
      assert.equal(r.ok, ok, r.ok ? `negotiated ${r.protocol}` : String(r.error));
      if (ok) assert.ok(r.response?.status >= 200, 'an HTTP answer over the connection');
    });
  }
});

describe('resumption', () => {
  let srv;
  before(async () => {
    srv = await startServer({});
  });
  after(async () => { await srv?.close(); });

  /** A TLS 1.2 handshake (offering `session`); resolves { session, reused }. */
  function handshake(session) {
    return new Promise((resolve, reject) => {
      const sock = tls.connect({
        host: '127.0.0.1', port: srv.httpsPort, servername: 'localhost', rejectUnauthorized: false,
        maxVersion: 'TLSv1.2', ...(session ? { session } : {}),
      });
      sock.once('secureConnect', () => {
        const result = { session: sock.getSession(), reused: sock.isSessionReused() };
        sock.end();
        resolve(result);
      });
      sock.once('error', reject);
    });
  }

  it('makes every handshake a full one: a session offered again is not resumed', async () => {
    const first = await handshake();
    assert.ok(first.session, 'the client kept a session to offer');
    const again = await handshake(first.session);
    assert.equal(again.reused, false);
  });
});

describe('primary domain setting', () => {
  let srv;
  before(async () => {
    srv = await startServer({ conf: { domain: 'primary.test' }, certs: ['primary.test'] });
  });
  after(async () => { await srv?.close(); });

  it('names the default certificate files', async () => {
    const r = await probe(srv, 'unlisted.test');
    assert.ok(r.ok, String(r.error));
    assert.equal(cn(r), 'primary.test');
    assert.deepEqual(r.certLines, ['Use default Certificate for unlisted.test (no cert/unlisted.test.crt and .key)']);
  });
});
