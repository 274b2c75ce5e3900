// Page weight in a real browser: headless Chromium visits each demo page kind
// twice in one profile, first with an empty cache (cold), then again (warm,
// where "Cache-Control: no-cache" makes the browser revalidate every file),
// and prints the bytes on the wire of each visit (headers included, from
// Chromium's own network accounting), the warm visit against the cold one,
// and for the page's HTML the bytes on the wire against its decoded size.
// Run through bench/weight.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, '../tests/e2e');
const { startServer } = await import(path.join(e2e, 'lib/server.mjs'));
const { demoSites, launchChromium } = await import(path.join(e2e, 'lib/browser.mjs'));
createRequire(path.join(e2e, 'package.json')).resolve('playwright-core');

const KINDS = [
  ['product', '127.0.0.1', '/page/en/5'],
  ['movie', '127.0.0.1', '/movie/en/6'],
  ['listing', 'tiles.localhost', '/'],
  ['directory index', '127.0.0.1', '/pub/1/'],
  ['push channel', '127.0.0.1', '/pub/2/'],
];

// One visit: every request's bytes on the wire until the network is quiet.
async function visit(page, cdp, url) {
  const requests = new Map();
  const onResponse = (e) => {
    const r = requests.get(e.requestId) ?? {};
    requests.set(e.requestId, { ...r, url: e.response.url, status: e.response.status, type: e.type, headers: e.response.encodedDataLength });
  };
  const onData = (e) => {
    const r = requests.get(e.requestId) ?? {};
    requests.set(e.requestId, { ...r, decoded: (r.decoded ?? 0) + e.dataLength });
  };
  const onFinished = (e) => {
    const r = requests.get(e.requestId) ?? {};
    requests.set(e.requestId, { ...r, wire: e.encodedDataLength });
  };
  // The player asks for its stream a while after the load event: a visit
  // ends when nothing was asked for or received for 3 s (at most 30 s).
  let last = Date.now();
  const touch = () => { last = Date.now(); };
  const events = { 'Network.responseReceived': onResponse, 'Network.dataReceived': onData,
    'Network.loadingFinished': onFinished, 'Network.requestWillBeSent': touch };
  for (const [name, fn] of Object.entries(events)) cdp.on(name, (e) => { touch(); if (fn !== touch) fn(e); });
  const started = Date.now();
  await page.goto(url, { waitUntil: 'load', timeout: 30000 });
  while (Date.now() - last < 3000 && Date.now() - started < 30000) await new Promise((r) => setTimeout(r, 200));
  for (const name of Object.keys(events)) cdp.removeAllListeners(name);
  const all = [...requests.values()].filter((r) => r.url && !r.url.startsWith('data:'));
  const wire = all.reduce((sum, r) => sum + (r.wire ?? 0), 0);
  const html = all.find((r) => r.type === 'Document');
  return { wire, requests: all.length, statuses: all.map((r) => r.status), html, all };
}

const srv = await startServer({ files: ({ httpPort }) => demoSites(httpPort) });
const browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
try {
  console.log('page kind         cold visit            warm visit            warm/cold   HTML wire/decoded');
  for (const [kind, host, url] of KINDS) {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    const full = `http://${host}:${srv.httpPort}${url}`;
    const cold = await visit(page, cdp, full);
    const warm = await visit(page, cdp, full);
    const notModified = warm.statuses.filter((s) => s === 304).length;
    const htmlBody = cold.html ? cold.html.wire - cold.html.headers : 0;
    console.log(
      `${kind.padEnd(16)}  ${kb(cold.wire).padStart(10)} (${String(cold.requests).padStart(2)} req)  ` +
      `${kb(warm.wire).padStart(10)} (${String(warm.requests).padStart(2)} req, ${notModified} x 304)  ` +
      `${(100 * warm.wire / cold.wire).toFixed(1).padStart(5)} %   ` +
      (cold.html ? `${htmlBody} / ${cold.html.decoded} B body (${(100 - 100 * htmlBody / cold.html.decoded).toFixed(0)} % smaller)` : ''));
    await context.close();
  }
} finally {
  await browser.close();
  await srv.close();
}
