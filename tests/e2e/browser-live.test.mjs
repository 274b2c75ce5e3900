// The demo's push-channel page in headless Chromium: the clock that the
// server pushes once a second advances, and the chain blocks are shown;
// over plain HTTP/1.1 and over HTTPS with HTTP/2, where the page and its
// files arrive over h2 and the WebSocket beside them over HTTP/1.1.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer } from './lib/server.mjs';
import { launchChromium, repoFile, repoFiles } from './lib/browser.mjs';
import { CHAIN_FILE } from './lib/hub.mjs';

let srv;
let browser;
before(async () => {
  const files = { [CHAIN_FILE]: repoFile(`demo/${CHAIN_FILE}`), ...repoFiles('demo/pub/2', 'pub/2/') };
  for (const name of ['favicon.ico', 'corp_en.txt', 'logo.png']) files[`pub/${name}`] = repoFile(`demo/pub/${name}`);
  srv = await startServer({ files, conf: { http2: true } });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await srv?.close();
});

const ORIGINS = [
  { name: 'HTTP/1.1', origin: () => `http://127.0.0.1:${srv.httpPort}`, protocol: 'http/1.1' },
  { name: 'HTTP/2', origin: () => `https://localhost:${srv.httpsPort}`, protocol: 'h2' },
];

for (const { name, origin, protocol } of ORIGINS) describe(`the demo push-channel page over ${name}`, () => {
  it('shows a clock that advances with every tick and the chain blocks newest first', async () => {
    const context = await browser.newContext({ ignoreHTTPSErrors: true });
    const page = await context.newPage();
    await page.goto(`${origin()}/pub/2/`, { waitUntil: 'load' });
    const protocols = await page.evaluate(() => [...performance.getEntriesByType('navigation'),
      ...performance.getEntriesByType('resource')].map((e) => [e.name, e.nextHopProtocol]));
    for (const [url, used] of protocols) assert.equal(used, protocol, url);
    const seen = [];
    for (let i = 0; i < 3; i++) {
      const last = seen.at(-1) ?? 0;
      await page.waitForFunction((prev) => Number(document.getElementById('clock').dataset.ms || 0) > prev, last,
        { timeout: 10000 });
      seen.push(await page.evaluate(() => Number(document.getElementById('clock').dataset.ms)));
    }
    assert.ok(seen[0] < seen[1] && seen[1] < seen[2], `clock values ${seen}`);
    const rows = await page.$$eval('#chain tbody tr', (trs) => trs.map((tr) => tr.cells[0].textContent));
    assert.equal(rows.length, 72);
    assert.equal(rows[0], '80');
    assert.equal(rows[71], '9');
    await context.close();
  });
});
