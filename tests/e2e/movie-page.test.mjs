// The movie page: the stream and poster under /pub/, the language list of
// movie links, the navigation of the section group and the 410 answers,
// over HTTP/1.1, HTTP/2 and HTTP/3.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer } from './lib/server.mjs';
import { PROTOCOLS, PROTOCOLS_CONF } from './lib/client.mjs';
import { anchors, head, languages, title } from './lib/html.mjs';

const PLAYLIST = '#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nseg0.ts\n#EXT-X-ENDLIST\n';
const FILES = {
  'cinema/favicon.ico': 'ico',
  'cinema/corp_en.txt': 'Cinema',
  'cinema/corp_jp.txt': 'Cinema jp',
  'cinema/0/title_en.txt': 'Home',
  'cinema/9/title_en.txt': 'Film <9>',
  'cinema/9/title_jp.txt': 'Film jp',
  'cinema/9/movie.m3u8': PLAYLIST,
  'cinema/9/page.webp': 'RIFFxxxxWEBP',
  'cinema/9/description_en.txt': 'never read',
  'cinema/10/title_en.txt': 'No stream',
  'cinema/clip/title_en.txt': 'Clip',
  'cinema/1000000/title_en.txt': 'G1',
};

// Every case over each protocol, against one server.
let srv;
before(async () => { srv = await startServer({ files: FILES, conf: PROTOCOLS_CONF }); });
after(async () => { await srv?.close(); });

for (const protocol of PROTOCOLS) describe(`movie page over ${protocol.name}`, () => {
  const page = (path) => protocol.request(srv, { path, headers: { Host: 'cinema' } });

  it('renders the player with the stream and poster under /pub/ and movie links in the language list', async () => {
    const res = await page('/movie/en/9');
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'text/html; charset=utf-8');
    const html = res.text;
    assert.equal(title(html), 'Film &lt;9&gt;');
    assert.ok(html.includes('<video id="hls" class="video-js vjs-default-skin" controls preload="auto" autoplay muted poster="/pub/9/page.webp">' +
      '<source src="/pub/9/movie.m3u8" type="application/x-mpegURL"></video>'));
    assert.ok(head(html).includes('<meta name="description" content="">'), 'no description on a movie page');
    assert.deepEqual(languages(html), [{ link: '/movie/en/9', name: 'English' }, { link: '/movie/jp/9', name: '日本語' }]);
    assert.ok(html.startsWith('<!DOCTYPE html><html lang="en">'));
    assert.ok(html.includes('<div class="logo">Cinema</div>'));
    // The navigation links the section to its movie page.
    assert.ok(anchors(html)[0].subLinks.includes("<a href='/movie/en/9' style='background-color:#404040;'>Film <9></a>"));
    const jp = await page('/movie/jp/9');
    assert.equal(title(jp.text), 'Film jp');
    assert.ok(jp.text.startsWith('<!DOCTYPE html><html lang="ja">'));
  });

  it('lets the browser fetch the playlist and poster through the /pub/ alias', async () => {
    const list = await page('/pub/9/movie.m3u8');
    assert.equal(list.status, 200);
    assert.equal(list.text, PLAYLIST);
    assert.equal((await page('/pub/9/page.webp')).status, 200);
  });

  it('answers 200 without a playlist, with group 0 navigation for a name that is not a number', async () => {
    const res = await page('/movie/en/10');
    assert.equal(res.status, 200);
    assert.ok(res.text.includes('src="/pub/10/movie.m3u8"'));
    const clip = await page('/movie/en/clip');
    assert.equal(clip.status, 200);
    // A name that is not a number reads as 0, so the group 0 entry is the highlighted one.
    assert.equal(anchors(clip.text)[0].link, "<a href='/pages/en' style='background-color:#404040;'>Home</a>");
  });

  it('answers 410 with the not-found page for a missing title or a name that leaves the site', async () => {
    for (const path of ['/movie/en/11', '/movie/en/..', '/movie/en/%2e%2e', '/movie/en/a%5Cb', '/movie/en/..%2F9']) {
      const res = await page(path);
      assert.equal(res.status, 410, path);
      assert.match(res.text, /<title>NOT FOUND<\/title>/);
    }
  });
});
