// The product and movie pages of the demo site in headless Chromium: the
// layout's big and small text blocks by viewport width, the resize script's
// part heights, the player playing the demo stream, and every demo page
// looking finished at a wide and a narrow width.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer } from './lib/server.mjs';
import { demoSites, launchChromium, pageFaults } from './lib/browser.mjs';

let srv;
let browser;
before(async () => {
  // The demo's sites, their directories named for this server's port.
  srv = await startServer({ files: ({ httpPort }) => demoSites(httpPort) });
  browser = await launchChromium(['--autoplay-policy=no-user-gesture-required']);
});
after(async () => {
  await browser?.close();
  await srv?.close();
});

async function open(url, width, host = '127.0.0.1') {
  const page = await browser.newPage({ viewport: { width, height: 900 } });
  await page.goto(`http://${host}:${srv.httpPort}${url}`, { waitUntil: 'load', timeout: 60000 });
  return page;
}

// Shown blocks of each kind, and every part block's height against its
// tallest column plus 20 px.
function layout(page) {
  return page.evaluate(() => {
    const shown = (sel) => [...document.querySelectorAll(sel)].filter((e) => getComputedStyle(e).display !== 'none').length;
    const parts = [];
    for (let i = 0; document.getElementById(`q${i}`); i++) {
      const box = document.getElementById(`q${i}`);
      const cols = [0, 1, 2, 3].map((k) => document.getElementById(`q${i}_${k}`)?.offsetHeight ?? 0);
      parts.push({ id: box.id, height: parseFloat(box.style.height), expected: Math.max(...cols) + 20 });
    }
    return { big: shown('.big_show'), small: shown('.small_show'), parts };
  });
}

describe('pages in the browser', () => {
  it('shows the big text blocks at 1400 px and the small ones at 800 px, parts as high as their tallest column + 20', async () => {
    const wide = await open('/page/en/5', 1400);
    const w = await layout(wide);
    assert.ok(w.big >= 3, `big blocks shown: ${w.big}`);
    assert.equal(w.small, 0);
    assert.ok(w.parts.length >= 3, JSON.stringify(w.parts));
    for (const p of w.parts) assert.equal(p.height, p.expected, p.id);
    // The image part's text colour is applied.
    const colour = await wide.evaluate(() => getComputedStyle(document.getElementById('q1_3')).color);
    assert.equal(colour, 'rgb(176, 176, 176)');
    await wide.close();

    const narrow = await open('/page/en/5', 800);
    const n = await layout(narrow);
    assert.equal(n.big, 0);
    assert.ok(n.small >= 9, `small blocks shown: ${n.small}`);
    // The download part's generated list is on the page.
    assert.ok(await narrow.locator('.download a[href^="/pub/5/files/"]').count() >= 4);
    await narrow.close();
  });

  it('plays the demo stream on the movie page', async () => {
    const page = await open('/movie/en/6', 1280);
    await page.waitForFunction(() => {
      const v = document.querySelector('#hls video, video#hls, video');
      return v && v.currentTime > 0.3 && !v.paused;
    }, null, { timeout: 60000 });
    const state = await page.evaluate(() => {
      const v = document.querySelector('video');
      return { muted: v.muted, volume: v.volume, poster: v.poster };
    });
    assert.equal(state.muted, true);
    assert.equal(state.volume, 0.5);
    assert.ok(state.poster.endsWith('/pub/6/page.webp'));
    await page.close();
  });
});

describe('the demo in the browser', () => {
  // Every page kind of every demo site (*.localhost names resolve to the
  // loopback address in Chromium).
  const PAGES = [
    ['127.0.0.1', '/'],
    ['127.0.0.1', '/page/en/5'],
    ['127.0.0.1', '/page/cn/5'],
    ['127.0.0.1', '/movie/en/6'],
    ['127.0.0.1', '/pub/1/'],
    ['127.0.0.1', '/pub/2/'],
    ['tiles.localhost', '/'],
    ['tiles.localhost', '/pub/2/'],
    ['home.localhost', '/'],
    ['localhost', '/'],
    ['localhost', '/pub/'],
  ];
  for (const width of [1400, 800]) {
    it(`looks finished at ${width} px: no text over text, no broken image, a title, nothing wider than the page`, async () => {
      for (const [host, url] of PAGES) {
        const page = await open(url, width, host);
        // The push channel page fills its table from the first message.
        if (url === '/pub/2/') await page.waitForSelector('#chain tbody tr', { timeout: 10000 }).catch(() => {});
        const faults = await pageFaults(page);
        const what = `${host}${url} at ${width} px`;
        assert.deepEqual(faults.overlaps, [], `${what}: text over text`);
        assert.deepEqual(faults.brokenImages, [], `${what}: images that did not load`);
        assert.ok(faults.title && !/THE_TITLE|READ_TITLE_FAILURE/.test(faults.title), `${what}: title "${faults.title}"`);
        assert.ok(faults.pageWidth <= faults.viewportWidth, `${what}: ${faults.pageWidth} px wide`);
        await page.close();
      }
    });
  }
});
