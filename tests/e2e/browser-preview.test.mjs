// Live preview in headless Chromium: a product page open in the browser,
// scrolled down, shows its new title by itself once its title file is
// rewritten, at the same scroll position. Prints the time from the save to
// the refreshed page (a figure for the notes, not a test of speed).

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';

import { startServer } from './lib/server.mjs';
import { launchChromium } from './lib/browser.mjs';
import { waitFor } from './lib/wait.mjs';

// A product page several screens long: its parts' texts.
const FILES = {
  'pub/corp_en.txt': 'Kitchen',
  'pub/favicon.ico': 'ico',
  'pub/0/title_en.txt': 'Group',
  'pub/5/title_en.txt': 'Kettle',
};
for (let part = 0; part < 6; part++) FILES[`pub/5/${part}/en.txt`] = `Part ${part}. ${'Boils water quickly. '.repeat(120)}`;

let srv;
let browser;
before(async () => {
  srv = await startServer({ files: FILES, conf: { live_preview: true } });
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await srv?.close();
});

describe('live preview in the browser', () => {
  it('a rewritten title shows in the open page by itself, at the same scroll position', async (t) => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 600 } });
    const since = srv.mark();
    await page.goto(`http://127.0.0.1:${srv.httpPort}/page/en/5`, { waitUntil: 'load', timeout: 60000 });
    assert.equal(await page.title(), 'Kettle');
    // The page's change stream is open once the server has answered it.
    await srv.waitForLog(/\| GET \/_preview$/, 10000, since);
    await page.evaluate(() => window.scrollTo(0, 900));
    const scrolled = await page.evaluate(() => window.scrollY);
    assert.ok(scrolled > 0, 'the page is long enough to scroll');
    const reloads = srv.mark();

    const saved = Date.now();
    await fs.writeFile(path.join(srv.wd, 'pub/5/title_en.txt'), 'Kettle v2');
    await page.waitForFunction(() => document.title === 'Kettle v2', null, { timeout: 10000, polling: 10 });
    const refreshed = Date.now() - saved;
    // When the script began the reload: the new page's time origin.
    const reloadBegan = Math.round((await page.evaluate(() => performance.timeOrigin)) - saved);
    // The browser's own load: the page's request came after the save.
    await srv.waitForLog(/\| GET \/page\/en\/5$/, 5000, reloads);
    // Restored once the new page has loaded.
    const scrollY = () => page.evaluate(() => window.scrollY);
    await waitFor(async () => (await scrollY()) === scrolled, 5000, `the scroll position ${scrolled}`, { seen: scrollY });
    const figures = `from the save to the new title in the page: ${refreshed} ms (the reload began after ${reloadBegan} ms)`;
    t.diagnostic(figures);
    console.log(`live preview in Chromium: ${figures}`);
    await page.close();
  });
});
