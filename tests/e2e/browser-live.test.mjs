// The demo's push-channel page in headless Chromium: the clock that the
// server pushes once a second advances, and the chain blocks are shown.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { REPO, startServer } from './lib/server.mjs';

const CHROMIUM = '/usr/bin/chromium';
const CHAIN = 'c:/tmp/chain.txt';

let srv;
let browser;
before(async () => {
  const files = { [CHAIN]: fs.readFileSync(path.join(REPO, 'demo', CHAIN)) };
  for (const name of fs.readdirSync(path.join(REPO, 'demo/pub/2'))) files[`pub/2/${name}`] = fs.readFileSync(path.join(REPO, 'demo/pub/2', name));
  for (const name of ['favicon.ico', 'corp_en.txt', 'logo.png']) files[`pub/${name}`] = fs.readFileSync(path.join(REPO, 'demo/pub', name));
  srv = await startServer({ files });
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update'],
  });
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
