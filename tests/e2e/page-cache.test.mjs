// Rendered pages kept in memory: a kept page answers exactly as a render of
// the same request would (body, headers, codings, 304 for its tag, the
// render's log lines), requests that differ in what a page depends on get
// their own page, a page that read anything the content snapshot does not
// hold is never kept, and with content_cache: false nothing is kept. That an
// edit shows on the next request is the freshness suite's part.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import zlib from 'node:zlib';

import { startServer, freePort } from './lib/server.mjs';
import { get, request } from './lib/client.mjs';
import { title } from './lib/html.mjs';

const FILES = {
  'shop/corp_en.txt': 'Shop',
  'shop/corp_cn.txt': 'Shop cn',
  'shop/favicon.ico': 'ico',
  'shop/0/title_en.txt': 'Group en',
  'shop/0/title_cn.txt': 'Group cn',
  'shop/5/title_en.txt': 'Widget en',
  'shop/5/title_cn.txt': 'Widget cn',
  // A long text: the page is worth compressing.
  'shop/5/0/en.txt': 'A widget that does what it says. '.repeat(80),
  'shop/5/0/cn.txt': 'cn '.repeat(400),
  'shop/3/index.html': '<!DOCTYPE html><html lang="en"><head><title>THE_TITLE</title></head><body><p>ready-made</p></body></html>',
  'shop/3/title_en.txt': 'Ready-made en',
  'shop/3/title_cn.txt': 'Ready-made cn',
  'other/corp_en.txt': 'Other',
  'other/5/title_en.txt': 'Other widget',
  'other/5/0/en.txt': 'other text',
  'linked/corp_en.txt': 'Linked',
  'outside/title.txt': 'Linked title',
  'upload/': '',
};
// A title read through a link to a file: the link's target is not watched.
// (On a site of its own: every page of a site reads the titles of the
// products in its navigation.)
const SYMLINKS = { 'linked/7/title_en.txt': '../../outside/title.txt' };

async function scrape(port) {
  const res = await request(port, { path: '/metrics' });
  const samples = {};
  for (const line of res.text.split('\n')) {
    const m = /^(ostrivo_page_cache_\w+) (\S+)$/.exec(line);
    if (m) samples[m[1]] = Number(m[2]);
  }
  return { hits: samples.ostrivo_page_cache_hits_total ?? 0, misses: samples.ostrivo_page_cache_misses_total ?? 0 };
}

const withoutDate = (headers) => Object.fromEntries(Object.entries(headers).filter(([k]) => k !== 'date'));

describe('kept pages', () => {
  let srv;
  let statusPort;
  before(async () => {
    statusPort = await freePort();
    srv = await startServer({ files: FILES, symlinks: SYMLINKS, conf: { status_listen: `127.0.0.1:${statusPort}` } });
  });
  after(async () => { await srv.close(); });

  it('a kept page is the render byte for byte, for every client coding and tag', async () => {
    // The first render makes the parts' asset directories (a change of
    // the tree): the page is kept from the second render on.
    await get(srv.httpPort, '/page/en/5', 'shop');
    const first = await get(srv.httpPort, '/page/en/5', 'shop');
    assert.equal(first.status, 200);
    assert.equal(title(first.text), 'Widget en');
    const before = await scrape(statusPort);
    const again = await get(srv.httpPort, '/page/en/5', 'shop');
    const after = await scrape(statusPort);
    assert.equal(after.hits - before.hits, 1, 'the second request is answered from memory');
    assert.equal(after.misses, before.misses);
    assert.equal(again.text, first.text);
    assert.deepEqual(withoutDate(again.headers), withoutDate(first.headers));

    const tag = first.headers.etag;
    for (const [coding, decode, suffix] of [['gzip', zlib.gunzipSync, '-gz'], ['br', zlib.brotliDecompressSync, '-br']]) {
      const coded = await get(srv.httpPort, '/page/en/5', 'shop', { 'Accept-Encoding': coding });
      assert.equal(coded.status, 200);
      assert.equal(coded.headers['content-encoding'], coding);
      assert.equal(coded.headers.etag, tag.replace(/"$/, `${suffix}"`));
      assert.equal(decode(coded.body).toString('utf8'), first.text);
      const notModified = await get(srv.httpPort, '/page/en/5', 'shop',
        { 'Accept-Encoding': coding, 'If-None-Match': coded.headers.etag });
      assert.equal(notModified.status, 304);
      assert.equal(notModified.body.length, 0);
    }
    const identity304 = await get(srv.httpPort, '/page/en/5', 'shop', { 'If-None-Match': tag });
    assert.equal(identity304.status, 304);
    assert.ok((await scrape(statusPort)).hits - after.hits >= 5, 'the coded answers came from memory too');
  });

  it('a directory index page is kept as well, one per language', async () => {
    for (const lang of ['en', 'cn']) {
      const first = await get(srv.httpPort, `/shop/3/?lang=${lang}`, 'shop');
      assert.equal(first.status, 200);
      assert.equal(title(first.text), `Ready-made ${lang}`);
      const before = await scrape(statusPort);
      const again = await get(srv.httpPort, `/shop/3/?lang=${lang}`, 'shop');
      assert.equal((await scrape(statusPort)).hits - before.hits, 1);
      assert.equal(again.text, first.text);
      assert.deepEqual(withoutDate(again.headers), withoutDate(first.headers));
    }
  });

  it('a change in another tree leaves a page kept; a change in its own tree does not', async () => {
    await get(srv.httpPort, '/page/en/5', 'shop');
    await get(srv.httpPort, '/page/en/5', 'shop');
    const before = await scrape(statusPort);
    // Read by other pages first, so that the snapshot holds what changes.
    await get(srv.httpPort, '/page/en/5', 'other');
    await fs.writeFile(path.join(srv.wd, 'other/5/title_en.txt'), 'Other widget, edited');
    await fs.writeFile(path.join(srv.wd, 'upload/note.txt'), 'uploaded');
    const kept = await get(srv.httpPort, '/page/en/5', 'shop');
    assert.equal(title(kept.text), 'Widget en');
    const middle = await scrape(statusPort);
    assert.equal(middle.hits - before.hits, 1, 'the shop page stayed kept');
    assert.equal(title((await get(srv.httpPort, '/page/en/5', 'other')).text), 'Other widget, edited');

    await fs.writeFile(path.join(srv.wd, 'shop/5/title_en.txt'), 'Widget en, edited');
    assert.equal(title((await get(srv.httpPort, '/page/en/5', 'shop')).text), 'Widget en, edited');
    await fs.writeFile(path.join(srv.wd, 'shop/5/title_en.txt'), 'Widget en');
    assert.equal(title((await get(srv.httpPort, '/page/en/5', 'shop')).text), 'Widget en');
    await fs.writeFile(path.join(srv.wd, 'other/5/title_en.txt'), 'Other widget');
  });

  it('what the render logged is logged for every answer from memory', async () => {
    const requestLine = /\] 200 \|.* GET \/pages\/cn$/;
    // Rendered and kept: what these two log is not counted below.
    for (let i = 0; i < 2; i++) await get(srv.httpPort, '/pages/cn', 'shop');
    const { result: hits, messages } = await srv.logOf(async () => {
      const before = await scrape(statusPort);
      for (let i = 0; i < 3; i++) assert.equal((await get(srv.httpPort, '/pages/cn', 'shop')).status, 200);
      return (await scrape(statusPort)).hits - before.hits;
    });
    assert.equal(hits, 3);
    assert.equal(messages.filter((m) => requestLine.test(m)).length, 3, messages.join('\n'));
    assert.equal(messages.filter((m) => m === 'xxxxxxxxxxx=cn').length, 3, messages.join('\n'));
  });

  it('requests that differ in language, host, query or scheme get their own page', async () => {
    const cases = [
      { path: '/page/en/5', host: 'shop', headers: {}, title: 'Widget en' },
      { path: '/page/cn/5', host: 'shop', headers: {}, title: 'Widget cn' },
      { path: '/page/en/5?lang=cn', host: 'shop', headers: {}, title: 'Widget cn' },
      { path: '/page/en/5', host: 'other', headers: {}, title: 'Other widget' },
      { path: '/page/xx/5', host: 'shop', headers: { 'Accept-Language': 'zh-CN,zh;q=0.9' }, title: 'Widget cn' },
      { path: '/page/xx/5', host: 'shop', headers: { 'Accept-Language': 'en-US,en;q=0.9' }, title: 'Widget en' },
      { path: '/pages/xx', host: 'shop', headers: { 'Accept-Language': 'zh-CN,zh;q=0.9' }, title: 'Group cn' },
      { path: '/pages/xx', host: 'shop', headers: { 'Accept-Language': 'en;q=0.9' }, title: 'Group en' },
    ];
    // Twice round: the second round is answered from memory and must still
    // tell the cases apart.
    for (let round = 0; round < 2; round++) {
      for (const c of cases) {
        const res = await get(srv.httpPort, c.path, c.host, c.headers);
        assert.equal(res.status, 200, `${c.host} ${c.path}`);
        assert.equal(title(res.text), c.title, `${c.host} ${c.path} ${JSON.stringify(c.headers)} round ${round}`);
      }
    }
    const tls = await request(srv.httpsPort, { path: '/page/en/5', headers: { Host: 'shop' },
      tlsOptions: { servername: 'localhost' } });
    assert.equal(title(tls.text), 'Widget en');
  });

  it('a page that read through a link to a file is rendered anew each time and sees an edit of the target', async () => {
    const first = await get(srv.httpPort, '/page/en/7', 'linked');
    assert.equal(title(first.text), 'Linked title');
    const before = await scrape(statusPort);
    for (let i = 1; i <= 3; i++) {
      await fs.writeFile(path.join(srv.wd, 'outside/title.txt'), `Edited ${i}`);
      assert.equal(title((await get(srv.httpPort, '/page/en/7', 'linked')).text), `Edited ${i}`);
    }
    const after = await scrape(statusPort);
    assert.equal(after.hits, before.hits, 'never answered from memory');
    assert.equal(after.misses - before.misses, 3);
  });
});

describe('kept pages with content_cache: false', () => {
  it('keeps nothing', async () => {
    const statusPort = await freePort();
    const srv = await startServer({ files: FILES, conf: { status_listen: `127.0.0.1:${statusPort}`, content_cache: false } });
    try {
      for (let i = 0; i < 3; i++) assert.equal(title((await get(srv.httpPort, '/page/en/5', 'shop')).text), 'Widget en');
      assert.deepEqual(await scrape(statusPort), { hits: 0, misses: 0 });
    } finally {
      await srv.close();
    }
  });
});
