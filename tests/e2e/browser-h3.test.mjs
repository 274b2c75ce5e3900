// The demo site in Chromium and Firefox ESR over HTTP/3, found the way
// browsers find it: the first page comes over TCP and announces h3 in its
// Alt-Svc field, and from then on every answer (the page and each of its
// resources, as the page's Resource Timing entries show) comes over h3.
// The browsers take h3 only from a publicly trusted certificate unless told
// otherwise: Chromium by the test key's SPKI digest and the localhost
// origin named in --origin-to-force-quic-on (its port 1 forces nothing, it
// lifts the check for localhost), Firefox by a test CA in its profile and a
// preference. Both resolve every name to 127.0.0.1 and nothing else.
// Caches are off, so that each load is answered by the server.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startServer } from './lib/server.mjs';
import { waitFor } from './lib/wait.mjs';
import { demoSites, launchChromium } from './lib/browser.mjs';
import { launchFirefox } from './lib/firefox.mjs';
import { makeSignedCert } from './lib/testca.mjs';

// The demo's page kinds on its default site: listing, product, movie and
// directory index.
const PAGES = ['/', '/page/en/5', '/movie/en/6', '/pub/1/'];

// Every entry of the page: the document's own and each resource's.
const ENTRIES = `performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
  .map((e) => ({ name: e.name, protocol: e.nextHopProtocol }))`;

let srv;
let certDir;
let pair;
before(async () => {
  certDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-h3-ca-'));
  pair = makeSignedCert(certDir, 'localhost');
  srv = await startServer({
    conf: { http2: true, http3: true, access_log: 'access.log' },
    certs: [],
    files: ({ httpPort }) => ({
      ...demoSites(httpPort),
      'cert/localhost.crt': pair.cert,
      'cert/localhost.key': pair.key,
    }),
  });
});
after(async () => {
  await srv?.close();
  if (certDir) fs.rmSync(certDir, { recursive: true, force: true });
});

const accessLog = () => { try { return fs.readFileSync(path.join(srv.wd, 'access.log'), 'utf8'); } catch { return ''; } };
const origin = () => `https://localhost:${srv.httpsPort}`;

function assertAllH3(entries, what) {
  assert.ok(entries.length > 0, `${what}: no Resource Timing entries`);
  const other = entries.filter((e) => e.protocol !== 'h3');
  assert.deepEqual(other, [], `${what}: answers not over h3`);
}

describe('Chromium over HTTP/3', () => {
  let browser;
  before(async () => {
    browser = await launchChromium([
      '--origin-to-force-quic-on=localhost:1',
      `--ignore-certificate-errors-spki-list=${pair.spki}`,
      '--host-resolver-rules=MAP localhost 127.0.0.1, MAP * ~NOTFOUND',
    ], { quic: true });
  });
  after(async () => { await browser?.close(); });

  it('finds h3 through Alt-Svc, then loads the listing, product, movie and directory index pages and all their resources over it', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.setCacheDisabled', { cacheDisabled: true });

    const first = await page.goto(`${origin()}/`, { waitUntil: 'load', timeout: 60000 });
    assert.equal(first.status(), 200);
    assert.equal(first.headers()['alt-svc'], `h3=":${srv.httpsPort}"; ma=86400`);
    const [doc] = await page.evaluate(`(${ENTRIES})`);
    assert.equal(doc.protocol, 'h2', 'the first answer comes over TCP, before the browser knows of h3');

    for (const url of PAGES) {
      const res = await page.goto(`${origin()}${url}`, { waitUntil: 'load', timeout: 60000 });
      assert.equal(res.status(), 200, url);
      assertAllH3(await page.evaluate(`(${ENTRIES})`), url);
      // The server's side of it: the page's own request logged as HTTP/3.
      await waitFor(() => accessLog().includes(`"GET ${url} HTTP/3`), 10000, `${url} in the access log as HTTP/3`,
        { seen: () => accessLog().slice(-2000) });
    }
    await context.close();
  });
});

describe('Firefox ESR over HTTP/3', () => {
  it('finds h3 through Alt-Svc, then loads the product and listing pages over it', async () => {
    const ff = await launchFirefox({
      caFile: pair.caFile,
      prefs: {
        'network.http.http3.enable': true,
        'network.http.http3.disable_when_third_party_roots_found': false,
        'browser.cache.disk.enable': false,
        'browser.cache.memory.enable': false,
      },
    });
    try {
      await ff.navigate(`${origin()}/`);
      const [doc] = await ff.evaluate(ENTRIES);
      assert.equal(doc.protocol, 'h2', 'the first answer comes over TCP, before the browser knows of h3');
      for (const url of ['/page/en/5', '/']) {
        await ff.navigate(`${origin()}${url}`);
        assertAllH3(await ff.evaluate(ENTRIES), url);
      }
    } finally {
      await ff.close();
    }
  });
});
