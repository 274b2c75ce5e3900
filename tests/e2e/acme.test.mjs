// Automatic certificates against a real ACME CA on this machine (pebble):
// orders per certificate group, both challenge kinds, renewal of a pair
// near its end under steady handshakes, a CA that is down at start, a CA
// that rejects half the nonces, site trees that try to answer challenges,
// the account kept across restarts, and the key files' modes.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import https from 'node:https';
import tls from 'node:tls';

import { startServer, freePort, makeCert, message, BIN } from './lib/server.mjs';
import { tlsProbe, request } from './lib/client.mjs';
import { scrape } from './lib/metrics.mjs';
import { waitFor } from './lib/wait.mjs';
import { pebbleMissing, startPebble } from './lib/pebble.mjs';

const missing = pebbleMissing();
if (missing) console.log(`# acme suites skipped: ${missing}`);

// Generous: pebble and the server share two busy cores with other builds.
const ORDER_WAIT = 90000;

/** Ports chosen before either side starts: pebble validates on the server's listeners. */
async function ports() {
  return { http: await freePort(), https: await freePort(), status: await freePort() };
}

function acmeConf(ca, p, extra = {}) {
  return {
    http: p.http, https: p.https, status_listen: `127.0.0.1:${p.status}`,
    acme: true, acme_directory: ca.directory, acme_ca_file: ca.caFile, ...extra,
  };
}

/** A site directory named after a host: enough for it to be certified. */
function sites(...names) {
  const files = {};
  for (const name of names) files[`${name}/favicon.ico`] = 'i';
  return files;
}

const sanOf = (cert) => (cert?.subjectaltname ?? '').split(', ').map((s) => s.replace(/^DNS:/, '')).sort();
const fromPebble = (cert) => /Pebble/.test(cert?.issuer?.CN ?? '');

async function served(srv, servername) {
  const r = await tlsProbe(srv.httpsPort, { servername });
  assert.ok(r.ok, `handshake for ${servername}: ${r.error}`);
  return r.cert;
}

/** Wait until the certificate served for `servername` comes from pebble. */
function waitForPebbleCertificate(srv, servername, timeout = ORDER_WAIT) {
  return waitFor(async () => {
    const r = await tlsProbe(srv.httpsPort, { servername });
    return r.ok && fromPebble(r.cert) && r.cert;
  }, timeout, `a pebble certificate for ${servername}`, { seen: () => srv.tail(8) });
}

/** The chain served for servername verifies against pebble's root with that name. */
function verifiesAgainst(port, servername, root) {
  return new Promise((resolve) => {
    const sock = tls.connect({ host: '127.0.0.1', port, servername, ca: root });
    sock.on('secureConnect', () => { resolve(sock.authorized ? true : String(sock.authorizationError)); sock.destroy(); });
    sock.on('error', (err) => resolve(err.message));
  });
}

const mode = (file) => fs.statSync(file).mode & 0o777;

/**
 * A self-signed pair for `name` whose lifetime began `ageDays` ago and ends
 * in `leftDays` (openssl ca, since req -x509 cannot backdate).
 */
function agedPair(certDir, name, ageDays, leftDays) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-aged-'));
  fs.writeFileSync(path.join(dir, 'index.txt'), '');
  fs.writeFileSync(path.join(dir, 'ca.cnf'), [
    '[ca]', 'default_ca = d', '[d]', `database = ${dir}/index.txt`, `new_certs_dir = ${dir}`,
    `serial = ${dir}/serial`, 'rand_serial = yes', 'default_md = sha256', 'policy = p',
    'copy_extensions = copy', 'unique_subject = no', '[p]', 'commonName = supplied', '',
  ].join('\n'));
  const stamp = (d) => new Date(Date.now() + d * 86400000).toISOString().replace(/[-:T]/g, '').slice(0, 14) + 'Z';
  fs.mkdirSync(certDir, { recursive: true });
  const key = path.join(certDir, `${name}.key`);
  execFileSync('openssl', ['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-subj', `/CN=${name}`, '-addext', `subjectAltName=DNS:${name}`, '-keyout', key, '-out', path.join(dir, 'r.csr')],
  { stdio: 'ignore' });
  execFileSync('openssl', ['ca', '-batch', '-config', path.join(dir, 'ca.cnf'), '-selfsign', '-keyfile', key,
    '-in', path.join(dir, 'r.csr'), '-out', path.join(certDir, `${name}.crt`), '-notext',
    '-startdate', stamp(-ageDays), '-enddate', stamp(leftDays)], { stdio: 'ignore' });
  fs.rmSync(dir, { recursive: true, force: true });
}

describe('automatic certificates: groups, SNI, status, restart', { skip: missing ?? false }, () => {
  let ca;
  let srv;
  let p;
  let started;
  before(async () => {
    p = await ports();
    ca = await startPebble({ httpPort: p.http, tlsPort: p.https });
    started = Date.now();
    srv = await startServer({
      conf: acmeConf(ca, p, { acme_email: 'admin@example.test' }),
      files: sites('example.test', 'www.example.test', 'other.test'),
    });
  });
  after(async () => {
    await srv?.close();
    await ca?.stop();
  });

  it('serves at once, then one certificate per group from pebble, each chosen by SNI', async () => {
    // Until the orders are done, the default pair answers.
    const first = await served(srv, 'other.test');
    const www = await waitForPebbleCertificate(srv, 'www.example.test');
    console.log(`# first pebble certificate served ${Date.now() - started} ms after start`);
    assert.deepEqual(sanOf(www), ['example.test', 'www.example.test']);
    const other = await waitForPebbleCertificate(srv, 'other.test');
    assert.deepEqual(sanOf(other), ['other.test']);
    assert.notEqual(first.fingerprint256, other.fingerprint256);
    const root = await ca.root();
    for (const name of ['example.test', 'www.example.test', 'other.test'])
      assert.equal(await verifiesAgainst(srv.httpsPort, name, root), true, name);
  });

  it('keeps the account key and the certificate keys readable by the owner alone', () => {
    for (const file of ['cert/acme/account.key', 'cert/example.test.key', 'cert/other.test.key'])
      assert.equal(mode(path.join(srv.wd, file)), 0o600, file);
  });

  it('shows expiry and orders on the status page, and groups with issuer in --check', async () => {
    const samples = await scrape(p.status);
    assert.equal(samples['ostrivo_acme_orders_total{result="success"}'], 2);
    assert.equal(samples['ostrivo_acme_orders_total{result="failure"}'], 0);
    const other = await served(srv, 'other.test');
    assert.equal(samples['ostrivo_certificate_expiry_timestamp_seconds{name="other.test"}'],
      Date.parse(other.valid_to) / 1000);
    const out = execFileSync(BIN, ['--check', srv.wd], { encoding: 'utf8' });
    assert.doesNotMatch(out, /unknown setting/);
    assert.match(out, /cert\/example\.test\.crt: example\.test www\.example\.test\n\s+issuer .*Pebble.*, expires \d{4}-/);
    assert.match(out, /cert\/other\.test\.crt: other\.test\n\s+issuer .*Pebble.*\n\s+last ACME error: none/);
  });

  it('takes in a site directory made while running: its group is ordered again with the new name', async () => {
    fs.mkdirSync(path.join(srv.wd, 'shop.example.test'));
    const cert = await waitFor(async () => {
      const r = await tlsProbe(srv.httpsPort, { servername: 'shop.example.test' });
      return r.ok && sanOf(r.cert).includes('shop.example.test') && r.cert;
    }, ORDER_WAIT, 'a certificate naming shop.example.test', { seen: () => srv.tail(8) });
    assert.deepEqual(sanOf(cert), ['example.test', 'shop.example.test', 'www.example.test']);
    assert.ok(fromPebble(cert));
    // The same pair answers the group's other names at once.
    assert.equal((await served(srv, 'www.example.test')).fingerprint256, cert.fingerprint256);
  });

  it('after a restart reuses the account and keeps a pair that is still good', async () => {
    const accountUrl = /^acme: account created (\S+)$/;
    // The first start created the account.
    const created = accountUrl.exec(message((await srv.waitForLog(accountUrl, 5000)).line));
    const keep = ['cert/acme/account.key', 'cert/example.test.crt', 'cert/example.test.key'];
    const files = sites('example.test', 'www.example.test', 'other.test');
    for (const f of keep) files[f] = fs.readFileSync(path.join(srv.wd, f));
    await srv.stop();
    const again = await startServer({ conf: acmeConf(ca, p), files });
    try {
      await again.waitForLog(/^acme: cert\/other\.test\.crt installed/, ORDER_WAIT);
      const log = again.messages();
      assert.ok(log.includes(`acme: account reused ${created[1]}`), log.filter((m) => m.startsWith('acme')).join('\n'));
      assert.ok(log.some((m) => m.startsWith('acme: cert/example.test.crt kept')));
      assert.ok(!log.some((m) => m.startsWith('acme: ordering cert/example.test.crt')));
    } finally {
      await again.close();
    }
  });
});

describe('automatic certificates: one challenge kind only', { skip: missing ?? false }, () => {
  // The other kind's port points where nobody listens, so the kind named is
  // the only way the order can succeed. The site trees hold answers under
  // the challenge path: they must neither answer nor shadow it.
  const shadowFiles = {
    'pub/favicon.ico': 'i',
    'pub/.well-known/acme-challenge/planted': 'site answer',
    'alpha.test/.well-known/acme-challenge/planted': 'site answer',
    'alpha.test/.well-known/acme-challenge/index.html': '<html><body>site index</body></html>',
  };
  const kinds = [
    ['http-01', (p, closed) => ({ httpPort: p.http, tlsPort: closed })],
    ['tls-alpn-01', (p, closed) => ({ httpPort: closed, tlsPort: p.https })],
  ];
  for (const [kind, aim] of kinds) {
    it(`${kind} alone gets the certificate`, async () => {
      const p = await ports();
      const ca = await startPebble(aim(p, await freePort()));
      const srv = await startServer({
        conf: acmeConf(ca, p, { acme_challenge: kind }),
        files: { ...sites('alpha.test'), ...shadowFiles },
      });
      try {
        const cert = await waitForPebbleCertificate(srv, 'alpha.test');
        assert.deepEqual(sanOf(cert), ['alpha.test']);
        // The CA asked (or did not) before it issued: every line of that is in
        // before the line of a request made now.
        const fence = await srv.logFence();
        const challengeRequests = srv.messages().slice(0, fence).filter((m) => m.includes('/.well-known/acme-challenge/'));
        if (kind === 'http-01') assert.ok(challengeRequests.some((m) => /^\[http\] 200 \|/.test(m)), challengeRequests.join('\n'));
        else assert.deepEqual(challengeRequests, []);
        for (const host of ['alpha.test', 'localhost']) {
          for (const target of ['planted', '', 'index.html']) {
            const res = await request(p.http, { path: `/.well-known/acme-challenge/${target}`, headers: { host } });
            assert.equal(res.status, 404, `${host} ${target}`);
            assert.doesNotMatch(res.text, /site/);
          }
        }
      } finally {
        await srv.close();
        await ca.stop();
      }
    });
  }
});

describe('automatic certificates: instances sharing cert/', { skip: missing ?? false }, () => {
  it("one instance answers the challenges of another's order", async () => {
    // The CA validates on the first instance's ports only; the second one
    // orders, with cert/ a link to the first one's.
    const p = await ports();
    const ca = await startPebble({ httpPort: p.http, tlsPort: p.https });
    const first = await startServer({ conf: { http: p.http, https: p.https }, files: sites('shared.test') });
    let second;
    try {
      const q = await ports();
      second = await startServer({
        conf: acmeConf(ca, q, { acme_challenge: 'http-01' }),
        files: sites('shared.test'),
        symlinks: { cert: path.join(first.wd, 'cert') },
        certs: [],
      });
      await second.waitForLog(/^acme: cert\/shared\.test\.crt installed/, ORDER_WAIT);
      await first.waitForLog(/^\[http\] 200 \|.* GET \/\.well-known\/acme-challenge\//, 5000);
      const fence = await second.logFence();
      assert.ok(!second.messages().slice(0, fence).some((m) => m.includes('/.well-known/acme-challenge/')));
      // Both serve the pair the second one obtained.
      const a = await served(first, 'shared.test');
      const b = await served(second, 'shared.test');
      assert.ok(fromPebble(a));
      assert.equal(a.fingerprint256, b.fingerprint256);
    } finally {
      await second?.close();
      await first.close();
      await ca.stop();
    }
  });
});

describe('automatic certificates: renewal and failures', { skip: missing ?? false }, () => {
  it('renews a pair with five days left while clients keep connecting, none refused', async () => {
    const p = await ports();
    const ca = await startPebble({ httpPort: p.http, tlsPort: p.https });
    const srv = await startServer({
      conf: acmeConf(ca, p),
      files: ({ wd }) => { agedPair(path.join(wd, 'cert'), 'renew.test', 85, 5); return sites('renew.test'); },
    });
    try {
      const issuers = [];
      let refused = 0;
      const deadline = Date.now() + ORDER_WAIT;
      // Bounded: ends at the renewed certificate or the deadline.
      while (Date.now() < deadline) {
        const r = await tlsProbe(srv.httpsPort, { servername: 'renew.test', path: '/' });
        if (!r.ok || !r.response || r.response.status === undefined) { refused++; continue; }
        issuers.push(r.cert.issuer.CN);
        if (fromPebble(r.cert) && issuers.filter((i) => /Pebble/.test(i)).length >= 5) break;
      }
      assert.equal(refused, 0);
      assert.equal(issuers[0], 'renew.test', 'the old pair is served until the new one is in');
      assert.match(issuers.at(-1), /Pebble/);
      // Once switched, never back to the old pair.
      const switched = issuers.findIndex((i) => /Pebble/.test(i));
      assert.ok(issuers.slice(switched).every((i) => /Pebble/.test(i)), issuers.join(','));
      // The aged pair is self-signed: it is replaced for that before its age matters.
      await srv.waitForLog(/^acme: ordering cert\/renew\.test\.crt .*\(does not verify: self.signed certificate/, 5000);
      assert.equal(mode(path.join(srv.wd, 'cert/renew.test.key')), 0o600);
    } finally {
      await srv.close();
      await ca.stop();
    }
  });

  it('starts while the CA is down, serves at once, and succeeds once the CA is up', async () => {
    const p = await ports();
    const caPort = await freePort();
    // The CA's file is written only when the CA comes up (pebble makes its
    // certificate at start): until then every attempt fails.
    const down = { directory: `https://localhost:${caPort}/dir`, caFile: 'ca.pem' };
    const srv = await startServer({
      conf: acmeConf(down, p),
      files: sites('late.test'),
      env: { OSTRIVO_ACME_FIRST_RETRY: '2' },
    });
    let ca;
    try {
      // Serving before any answer of the CA: the default pair.
      const early = await served(srv, 'late.test');
      assert.equal(early.subject.CN, 'localhost');
      const res = await request(p.http, { path: '/' });
      assert.ok(res.status < 500);
      await srv.waitForLog(/^acme: order for cert\/late\.test\.crt failed: .*; next try in 2 s$/, 30000);
      ca = await startPebble({ httpPort: p.http, tlsPort: p.https, port: caPort });
      fs.copyFileSync(ca.caFile, path.join(srv.wd, 'ca.pem'));
      await waitForPebbleCertificate(srv, 'late.test');
    } finally {
      await srv.close();
      await ca?.stop();
    }
  });

  it('still gets its certificate when the CA rejects half the nonces', async () => {
    const p = await ports();
    const ca = await startPebble({ httpPort: p.http, tlsPort: p.https, env: { PEBBLE_WFE_NONCEREJECT: '50' } });
    const srv = await startServer({ conf: acmeConf(ca, p), files: sites('nonce.test') });
    try {
      await waitForPebbleCertificate(srv, 'nonce.test');
      // A failed order is logged before the certificate is served.
      const fence = await srv.logFence();
      assert.ok(!srv.messages().slice(0, fence).some((m) => /^acme: order .* failed/.test(m)), srv.tail(20));
    } finally {
      await srv.close();
      await ca.stop();
    }
  });
});

describe('automatic certificates: a CA that answers garbage', () => {
  // Not a CA at all: an HTTPS server that answers each path as the case
  // says. Each costs one log line (with the CA's problem in one line) and a
  // later try; the server serves throughout.
  const ok = (body, headers = {}) => ({ status: 200, body: JSON.stringify(body), headers });
  const directory = (base) => ok({ newNonce: `${base}/nonce`, newAccount: `${base}/account`, newOrder: `${base}/order` });
  const problem = (status, type, detail, headers = {}) => ({
    status, body: JSON.stringify({ type, detail }), headers: { 'content-type': 'application/problem+json', ...headers },
  });
  const cases = [
    ['a directory that is not JSON', () => ({ status: 200, body: '<html>hello</html>' }),
      /failed: the CA's directory https:\/\/\S+ is not JSON; next try in 1 s$/],
    ['a directory of the wrong shape', () => ok({ newNonce: 7, newAccount: [], newOrder: null }),
      /failed: the CA's directory names no newAccount; next try in 1 s$/],
    ['a server error whose detail spans lines, with Retry-After', (base, p) => (p === '/dir' ? directory(base)
      : p === '/nonce' ? { status: 200, body: '', headers: { 'replay-nonce': 'n1' } }
        : problem(500, 'urn:ietf:params:acme:error:serverInternal', 'first\nsecond', { 'retry-after': '3' })),
    /failed: HTTP 500 urn:ietf:params:acme:error:serverInternal: first second; next try in 3 s$/],
    ['a rate limit with Retry-After', (base, p) => (p === '/dir' ? directory(base)
      : p === '/nonce' ? { status: 200, body: '', headers: { 'replay-nonce': 'n1' } }
        : problem(429, 'urn:ietf:params:acme:error:rateLimited', 'too many', { 'retry-after': '7' })),
    /failed: HTTP 429 urn:ietf:params:acme:error:rateLimited: too many; next try in 7 s$/],
    ['an account answer of the wrong shape', (base, p) => (p === '/dir' ? directory(base)
      : p === '/nonce' ? { status: 200, body: '', headers: { 'replay-nonce': 'n1' } }
        : p === '/account' ? { status: 201, body: '[1,2]', headers: { 'replay-nonce': 'n2', location: `${base}/acct/1`, 'content-type': 'application/json' } }
          : { status: 201, body: '"just a string"', headers: { 'replay-nonce': 'n3', 'content-type': 'application/json' } }),
    /failed: the CA gave the order no URL; next try in 1 s$/],
  ];
  for (const [what, answer, line] of cases) {
    it(what, async () => {
      const certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-fakeca-'));
      const { crt, key } = makeCert(certDir, 'localhost');
      const caPort = await freePort();
      const base = `https://localhost:${caPort}`;
      const fake = https.createServer({ cert: fs.readFileSync(crt), key: fs.readFileSync(key) }, (req, res) => {
        req.resume();
        const a = answer(base, req.url);
        res.writeHead(a.status, a.headers ?? {});
        res.end(a.body);
      });
      await new Promise((resolve) => fake.listen(caPort, '127.0.0.1', resolve));
      const p = await ports();
      const srv = await startServer({
        conf: acmeConf({ directory: `${base}/dir`, caFile: crt }, p),
        files: sites('junk.test'),
        env: { OSTRIVO_ACME_FIRST_RETRY: '1' },
      });
      try {
        const first = await srv.waitForLog(new RegExp(`^acme: order for cert/junk\\.test\\.crt ${line.source}`), 30000);
        // The next try comes, and fails the same way.
        await srv.waitForLog(/^acme: order for cert\/junk\.test\.crt failed/, 30000, first.index + 1);
        assert.equal((await served(srv, 'junk.test')).subject.CN, 'localhost');
        assert.equal((await request(p.http, { path: '/' })).status < 500, true);
        assert.equal((await scrape(p.status))['ostrivo_acme_orders_total{result="success"}'], 0);
      } finally {
        await srv.close();
        await new Promise((resolve) => fake.close(resolve));
        fs.rmSync(certDir, { recursive: true, force: true });
      }
    });
  }
});

/** A pair for `name` valid a year, signed by a CA of its own (another CA's test pair). */
function otherCaPair(certDir, name) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-otherca-'));
  const run = (args) => execFileSync('openssl', args, { stdio: 'ignore' });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '365',
    '-subj', '/CN=Some Test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=keyCertSign',
    '-keyout', path.join(dir, 'ca.key'), '-out', path.join(dir, 'ca.crt')]);
  fs.mkdirSync(certDir, { recursive: true });
  run(['req', '-new', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-subj', `/CN=${name}`,
    '-keyout', path.join(certDir, `${name}.key`), '-out', path.join(dir, 'leaf.csr')]);
  fs.writeFileSync(path.join(dir, 'ext.cnf'), `subjectAltName=DNS:${name}\nextendedKeyUsage=serverAuth\n`);
  run(['x509', '-req', '-in', path.join(dir, 'leaf.csr'), '-CA', path.join(dir, 'ca.crt'), '-CAkey', path.join(dir, 'ca.key'),
    '-CAcreateserial', '-days', '365', '-extfile', path.join(dir, 'ext.cnf'), '-out', path.join(certDir, `${name}.crt`)]);
  fs.rmSync(dir, { recursive: true, force: true });
}

describe('automatic certificates: a pair that does not verify', { skip: missing ?? false }, () => {
  const cases = [
    ['a self-signed pair valid a year', 'self.test', (certDir, name) => makeCertFor(certDir, name, 365), /self.signed certificate/],
    ["another CA's pair valid a year", 'other-ca.test', otherCaPair, /unable to get local issuer certificate/],
  ];
  for (const [what, name, make, why] of cases) {
    it(`${what} that names every name is replaced at once`, async () => {
      const p = await ports();
      const ca = await startPebble({ httpPort: p.http, tlsPort: p.https });
      const srv = await startServer({ conf: acmeConf(ca, p), files: ({ wd }) => { make(path.join(wd, 'cert'), name); return sites(name); } });
      try {
        const before = await served(srv, name);
        assert.ok(!fromPebble(before), 'the pair in cert/ is served until the new one is in');
        await waitForPebbleCertificate(srv, name);
        const ordering = srv.messages().find((m) => m.startsWith(`acme: ordering cert/${name}.crt`));
        assert.match(ordering, new RegExp(`\\(does not verify: ${why.source}, `));
        assert.ok(!srv.messages().some((m) => m.startsWith(`acme: cert/${name}.crt kept`)), srv.tail(20));
      } finally {
        await srv.close();
        await ca.stop();
      }
    });
  }
});

/** A self-signed pair for `name` valid `days` days. */
function makeCertFor(certDir, name, days) {
  fs.mkdirSync(certDir, { recursive: true });
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', String(days), '-subj', `/CN=${name}`, '-addext', `subjectAltName=DNS:${name}`,
    '-keyout', path.join(certDir, `${name}.key`), '-out', path.join(certDir, `${name}.crt`)], { stdio: 'ignore' });
}
