// HEAD is answered like GET on every route that answers GET: the same status
// and headers (Content-Length included), and no body. Asked before and after
// the GET, so both a fresh render and a kept page are seen. Over HTTP/1.1
// and HTTP/2 alike.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer } from './lib/server.mjs';
import { PROTOCOLS, PROTOCOLS_CONF } from './lib/client.mjs';

const FILES = {
  'pub/favicon.ico': 'ico',
  'pub/corp_en.txt': 'Example',
  'pub/logo.png': 'png',
  'pub/x.txt': 'a static file\n',
  'pub/0/title_en.txt': 'Home',
  'pub/0/content_en.txt': 'Welcome',
  'pub/1/title_en.txt': 'Ready-made',
  'pub/1/index.html': '<html lang="en"><head><title>THE_TITLE</title></head><body><p>ready-made page</p></body></html>',
  'pub/5/title_en.txt': 'Kettle',
  'pub/5/on_both.txt': '',
  'pub/5/0/en.txt': 'Boils water.',
  'pub/6/title_en.txt': 'Film',
  'pub/6/movie.m3u8': '#EXTM3U\n#EXTINF:4,\nseg0.ts\n#EXT-X-ENDLIST\n',
  'pub/6/seg0.ts': 'ts',
};

// path, status both methods must give
const ROUTES = [
  ['/', 200], // home listing page
  ['/pages/en', 200], // listing page
  ['/page/en/5', 200], // product page
  ['/movie/en/6', 200], // movie page
  ['/pub/x.txt', 200], // a site's static file
  ['/pub/1/', 200], // directory index page
  ['/fixed/css/page.css', 200], // compiled-in file
  ['/favicon.ico', 200],
  ['/fixed/css', 301], // a compiled-in folder without its slash
  ['/page/en/99', 410], // a product that does not exist
  ['/no/such/path', 410], // not found
];

function comparable(headers) {
  const { date, ...rest } = headers;
  return rest;
}

for (const protocol of PROTOCOLS) describe(`HEAD answered like GET over ${protocol.name}`, () => {
  let srv;
  before(async () => { srv = await startServer({ files: FILES, conf: PROTOCOLS_CONF }); });
  after(async () => { await srv.close(); });

  for (const [path, status] of ROUTES) {
    it(`${path}: ${status}, the same headers, no body`, async () => {
      const ask = (method) => protocol.request(srv, { method, path, headers: { Host: 'localhost' } });
      const headFirst = await ask('HEAD');
      const get = await ask('GET');
      const headAfter = await ask('HEAD');
      assert.equal(get.status, status, `GET ${path}\n${get.text.slice(0, 200)}`);
      for (const head of [headFirst, headAfter]) {
        assert.equal(head.status, get.status, `HEAD ${path}`);
        assert.deepEqual(comparable(head.headers), comparable(get.headers), `HEAD ${path}: headers`);
        assert.equal(head.body.length, 0, `HEAD ${path}: no body`);
      }
      if (status === 200) assert.equal(Number(get.headers['content-length']), get.body.length);
    });
  }
});
