// The demo's push-channel page in headless Chromium: the clock that the
// server pushes once a second advances, and the chain blocks are shown.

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
  srv = await startServer({ files });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await srv?.close();
});

describe('the demo push-channel page', () => {
  it('shows a clock that advances with every tick and the chain blocks newest first', async () => {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${srv.httpPort}/pub/2/`, { waitUntil: 'load' });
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
    await page.close();
  });
});
