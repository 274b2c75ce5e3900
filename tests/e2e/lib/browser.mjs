// Headless Chromium for the browser suites, and the repository's demo site
// as fixture files.

import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { REPO } from './server.mjs';

export const CHROMIUM = '/usr/bin/chromium';

// Nothing in the background that could reach beyond the loopback address.
const ARGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

/**
 * A headless Chromium; `extraArgs` come after the common ones. QUIC stays
 * off unless `quic` (the HTTP/3 suite), so that the other suites see the
 * protocols they name.
 */
export function launchChromium(extraArgs = [], { quic = false } = {}) {
  return chromium.launch({
    executablePath: CHROMIUM, headless: true, args: [...ARGS, ...(quic ? [] : ['--disable-quic']), ...extraArgs],
  });
}

/** The bytes of one file of the repository (`rel` from its top). */
export function repoFile(rel) {
  return fs.readFileSync(path.join(REPO, rel));
}

/**
 * The files under `dir` of the repository, all the way down, as a files
 * object for startServer: each named `prefix` + its path below `dir`.
 */
export function repoFiles(dir, prefix, out = {}) {
  const full = path.join(REPO, dir);
  for (const entry of fs.readdirSync(full, { withFileTypes: true })) {
    if (entry.isDirectory()) repoFiles(path.join(dir, entry.name), `${prefix}${entry.name}/`, out);
    else out[`${prefix}${entry.name}`] = fs.readFileSync(path.join(full, entry.name));
  }
  return out;
}

/**
 * The demo working directory's sites as files for startServer, the named
 * sites' directories named for the port `httpPort` (they carry ":8080" in
 * the repository).
 */
export function demoSites(httpPort) {
  return {
    ...repoFiles('demo/pub', 'pub/'),
    ...repoFiles('demo/tiles.localhost:8080', `tiles.localhost:${httpPort}/`),
    ...repoFiles('demo/home.localhost:8080', `home.localhost:${httpPort}/`),
    ...repoFiles('demo/localhost:8080', `localhost:${httpPort}/`),
    ...repoFiles('demo/c:', 'c:/'),
  };
}

/**
 * What makes a page look unfinished, measured in the page: pairs of text
 * boxes of one part (a product page's part block, a listing tile, or the
 * page's main content) that lie over each other, images that failed to load
 * (naturalWidth 0, an empty source included), the document title, and
 * whether anything makes the page wider than the viewport.
 */
export function pageFaults(page) {
  return page.evaluate(() => {
    const parts = [...document.querySelectorAll('[id^="q"].container, [id^="q"].parent-three, .innerbox, main, body')];
    const overlaps = [];
    const seen = new Set();
    for (const part of parts) {
      // The line boxes of every visible text node of the part.
      const boxes = [];
      const walker = document.createTreeWalker(part, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (!node.textContent.trim() || seen.has(node)) continue;
        seen.add(node);
        // Text for screen readers only (clipped to a pixel) is not seen.
        const holder = node.parentElement.getBoundingClientRect();
        if (holder.width <= 1 || holder.height <= 1) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) {
          if (r.width > 0 && r.height > 0) boxes.push({ node, r, text: node.textContent.trim().slice(0, 40) });
        }
      }
      // A sliver of a pixel is rounding; text over text covers several.
      const cover = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 2 &&
        Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 2;
      for (let i = 0; i < boxes.length; i++) {
        for (let j = i + 1; j < boxes.length; j++) {
          if (boxes[i].node !== boxes[j].node && cover(boxes[i].r, boxes[j].r)) {
            overlaps.push(`${part.id || part.className || part.tagName}: "${boxes[i].text}" over "${boxes[j].text}"`);
          }
        }
      }
    }
    const visible = (e) => getComputedStyle(e).display !== 'none' && e.getClientRects().length > 0;
    const brokenImages = [...document.images]
      .filter((img) => visible(img) && (!img.getAttribute('src') || (img.complete && img.naturalWidth === 0)))
      .map((img) => img.outerHTML.slice(0, 120));
    return {
      title: document.title,
      overlaps,
      brokenImages,
      pageWidth: document.documentElement.scrollWidth,
      viewportWidth: window.innerWidth,
    };
  });
}
