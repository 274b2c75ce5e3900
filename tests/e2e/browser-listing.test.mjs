// The listing page in headless Chromium: its tiles, the navigation dropdown
// on a wide screen and the hamburger menu on a narrow one.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startServer } from './lib/server.mjs';
import { icon } from './lib/client.mjs';
import { launchChromium } from './lib/browser.mjs';

const FILES = {
  'pub/favicon.ico': icon('P'),
  'pub/corp_en.txt': 'Browser Corp',
  'pub/corp_jp.txt': 'ブラウザ',
  'pub/0/title_en.txt': 'Group',
  'pub/0/content_en.txt': 'Introduction text',
  'pub/2/title_en.txt': 'Two',
  'pub/2/content_en.txt': 'second tile',
  'pub/4/title_en.txt': 'Four',
  'pub/4/content_en.txt': 'fourth tile',
  'pub/4/need_login.txt': '',
  'pub/6/title_en.txt': 'Six on the bar',
  'pub/6/on_navbar.txt': '',
};

let srv;
let browser;
let page;
before(async () => {
  srv = await startServer({ files: FILES });
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1400, height: 900 } });
});
after(async () => {
  await browser?.close();
  await srv?.close();
});

const shown = (selector) => page.$eval(selector, (el) => getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().height > 0);

describe('listing page in a browser', () => {
  it('shows the introduction and its tiles, highest number first', async () => {
    const res = await page.goto(`http://127.0.0.1:${srv.httpPort}/`);
    assert.equal(res.status(), 200);
    assert.equal(await page.textContent('#intro'), 'Introduction text');
    const titles = await page.$$eval('.innerbox .bookname a', (links) => links.map((a) => a.textContent));
    assert.deepEqual(titles, ['Four', 'Two']);
    const classes = await page.$$eval('.innerbox .bookname a', (links) => links.map((a) => a.className));
    assert.deepEqual(classes, ['anchor_need_login', 'anchor_ball']);
    // The placeholder image and the style sheets of the page came through.
    const loaded = await page.$$eval('.round_img', (imgs) => imgs.map((i) => i.complete && i.naturalWidth));
    assert.deepEqual(loaded, [480, 480]);
    assert.equal(await page.$eval('.outerbox', (el) => getComputedStyle(el).display), 'flex');
    const shot = path.join(os.tmpdir(), `ostrivo-listing-${process.pid}.png`);
    await page.screenshot({ path: shot, fullPage: true });
    assert.ok(fs.statSync(shot).size > 1000);
    fs.rmSync(shot);
  });

  it('at 1400 px the group dropdown opens on hover', async () => {
    const dropdown = '.menu > li.services:first-child > .dropdown';
    assert.equal(await shown(dropdown), false);
    await page.hover('.menu > li.services:first-child');
    assert.equal(await shown(dropdown), true);
    const entries = await page.$$eval(`${dropdown} a`, (links) => links.map((a) => a.textContent));
    assert.deepEqual(entries, ['Four', 'Two']);
    assert.equal(await shown('.hamburger'), false);
  });

  it('at 800 px the hamburger opens the menu and a click outside closes it', async () => {
    await page.setViewportSize({ width: 800, height: 900 });
    await page.mouse.move(5, 600);
    assert.equal(await shown('.hamburger'), true);
    assert.equal(await shown('#menu'), false);
    await page.click('.hamburger');
    assert.equal(await shown('#menu'), true);
    await page.mouse.click(5, 850); // blank margin beside the centred tiles
    assert.equal(await page.$eval('#checkbox_toggle', (b) => b.checked), false);
    assert.equal(await shown('#menu'), false);
  });
});
