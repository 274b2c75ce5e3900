// Screenshots of the demo's page kinds for the README, into docs/: the demo
// sites served by build/ostrivo in a throw-away working directory, each page
// taken in headless Chromium. Run by scripts/screenshots.sh (not a test).

import path from 'node:path';

import { REPO, startServer } from './lib/server.mjs';
import { demoSites, launchChromium } from './lib/browser.mjs';

// file name, Host value (null: the fallback site), path, what it shows
const PAGES = [
  ['listing.png', null, '/', 'the fallback site pub: its home listing page'],
  ['product.png', null, '/page/en/5', 'a product page with parts and a download list'],
  ['movie.png', null, '/movie/en/6', 'a movie page playing the HLS stream'],
  ['directory-index.png', null, '/pub/2/', 'a ready-made page with the navigation bar put in (the push channel)'],
  ['tiles.png', 'tiles.localhost', '/pages/jp', 'a listing site in Japanese'],
  ['home-product.png', 'home.localhost', '/', 'a site whose home is a product page'],
];

const srv = await startServer({ files: ({ httpPort }) => demoSites(httpPort) });
const browser = await launchChromium([`--host-resolver-rules=MAP * 127.0.0.1`]);
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  for (const [file, host, where, what] of PAGES) {
    const origin = `http://${host ?? '127.0.0.1'}:${srv.httpPort}`;
    const res = await page.goto(origin + where, { waitUntil: 'load' });
    if (res.status() !== 200) throw new Error(`${origin}${where} answered ${res.status()}`);
    const out = path.join(REPO, 'docs', file);
    // The product page's download list lies below the fold.
    await page.screenshot({ path: out, fullPage: file === 'product.png' });
    console.log(`docs/${file}: ${what} (${where})`);
  }
} finally {
  await browser.close();
  await srv.close();
}
