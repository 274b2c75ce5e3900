// Content codings and validators: the coding chosen from Accept-Encoding,
// bytes that decode (with Node's zlib) to exactly the identity bytes, ETag
// with If-None-Match for compiled-in and site files, precompressed siblings
// used only when not older, and the answers that are never compressed.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import zlib from 'node:zlib';

import { startServer } from './lib/server.mjs';
import { PROTOCOLS, PROTOCOLS_CONF, icon, WEBP } from './lib/client.mjs';

// Text that compresses, above the size below which nothing is compressed.
const SCRIPT = Array.from({ length: 300 }, (_, i) => `function f${i}() { return ${i} * 2; }\n`).join('');
const STYLE = Array.from({ length: 200 }, (_, i) => `.c${i} { margin: ${i}px; }\n`).join('');
const BIG_PNG = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  Buffer.alloc(4096, 0x41),
]);

const FILES = {
  'pub/favicon.ico': icon('PUB'),
  'pub/corp_en.txt': 'Coded',
  'pub/app.js': SCRIPT,
  'pub/small.txt': 'short text',
  'pub/big.png': BIG_PNG,
  'pub/fresh.css': STYLE,
  'pub/fresh.css.br': zlib.brotliCompressSync(STYLE),
  'pub/fresh.css.gz': zlib.gzipSync(STYLE, { level: 9 }),
  'pub/stale.css': STYLE,
  'pub/stale.css.gz': zlib.gzipSync(STYLE, { level: 9 }),
  'pub/5/title_en.txt': 'Product',
  'pub/5/0/en.txt': SCRIPT.replaceAll('\n', ' '),
  'pub/7/title_en.txt': 'Seven',
  'pub/7/page.webp': WEBP,
  'pub/docs/index.html': `<!DOCTYPE html><html lang="en"><head><title>THE_TITLE</title></head><body><pre>${STYLE}</pre></body></html>`,
  'pub/docs/title_en.txt': 'Docs',
};

function decode(res) {
  const coding = res.headers['content-encoding'];
  if (coding === 'gzip') return zlib.gunzipSync(res.body);
  if (coding === 'br') return zlib.brotliDecompressSync(res.body);
  assert.equal(coding, undefined, 'only gzip and br are used');
  return res.body;
}

// Accept-Encoding values and the coding each one must get when both are offered.
const TABLE = [
  [undefined, undefined],
  ['', undefined],
  ['gzip', 'gzip'],
  ['gzip, deflate, br', 'br'],
  ['br;q=0.4, gzip;q=0.6', 'gzip'],
  ['gzip;q=0, br;q=0', undefined],
  ['identity', undefined],
  ['*', 'br'],
  ['*;q=0.3, br;q=0', 'gzip'],
  ['*;q=0', undefined],
  ['deflate, zstd, compress', undefined],
  ['gzip;q=7, br;q=nonsense', undefined],
  [`${'x'.repeat(3000)};q=0.5, gzip`, 'gzip'],
  [Array.from({ length: 300 }, (_, i) => `c${i};q=0.${i % 10}`).join(',') + ',br;q=0.001', 'br'],
  [';;;,,,=,q=,;q=1', undefined],
];

// Every case runs over each protocol, against a server of its own (the
// cases edit files).
for (const protocol of PROTOCOLS) describe(`over ${protocol.name}`, () => {
  let srv;
  before(async () => {
    srv = await startServer({ files: FILES, conf: PROTOCOLS_CONF });
    // The stale sibling predates its file, so it must not be used.
    const past = new Date(Date.now() - 3600 * 1000);
    await fs.utimes(path.join(srv.wd, 'pub/stale.css.gz'), past, past);
  });
  after(async () => { await srv?.close(); });

  const fetchWith = (p, headers = {}, method = 'GET') =>
    protocol.request(srv, { method, path: p, headers: { Host: 'localhost', ...headers } });

  describe('compiled-in files', () => {
    it('answer in the coding the table asks for, decoding to the identity bytes', async () => {
      for (const file of ['/fixed/css/video.min.js', '/fixed/css/page.css']) {
        const identity = await fetchWith(file);
        assert.equal(identity.status, 200);
        assert.equal(identity.headers['vary'], 'Accept-Encoding');
        assert.equal(identity.headers['cache-control'], 'no-cache');
        const tags = new Set();
        for (const [acceptEncoding, expected] of TABLE) {
          const res = await fetchWith(file, acceptEncoding === undefined ? {} : { 'Accept-Encoding': acceptEncoding });
          const what = `${file} with Accept-Encoding ${JSON.stringify(acceptEncoding)}`;
          assert.equal(res.status, 200, what);
          assert.equal(res.headers['content-encoding'], expected, what);
          assert.equal(res.headers['vary'], 'Accept-Encoding', what);
          assert.equal(Number(res.headers['content-length']), res.body.length, what);
          assert.ok(decode(res).equals(identity.body), `${what}: decodes to the identity bytes`);
          if (expected) assert.ok(res.body.length < identity.body.length, `${what}: smaller`);
          assert.match(res.headers.etag, /^"[0-9a-f]{16}(-gz|-br)?"$/, what);
          tags.add(`${expected}:${res.headers.etag}`);
        }
        assert.equal(new Set([...tags].map((t) => t.split(':')[1])).size, 3, `${file}: one tag per coding`);
      }
    });

    it('revalidate with If-None-Match: the tag, a list holding it, a weak form and "*"', async () => {
      const file = '/fixed/css/video.min.js';
      for (const acceptEncoding of ['br', 'gzip', 'identity']) {
        const first = await fetchWith(file, { 'Accept-Encoding': acceptEncoding });
        const etag = first.headers.etag;
        const cases = [
          [etag, 304],
          [`"other", ${etag}`, 304],
          [`W/${etag}`, 304],
          ['*', 304],
          ['"other"', 200],
          ['garbage', 200],
        ];
        for (const [ifNoneMatch, status] of cases) {
          const res = await fetchWith(file, { 'Accept-Encoding': acceptEncoding, 'If-None-Match': ifNoneMatch });
          assert.equal(res.status, status, `${acceptEncoding}, If-None-Match: ${ifNoneMatch}`);
          assert.equal(res.headers.etag, etag);
          if (status === 304) assert.equal(res.body.length, 0);
        }
      }
      // The tag of one coding does not validate another.
      const br = await fetchWith(file, { 'Accept-Encoding': 'br' });
      const gzip = await fetchWith(file, { 'Accept-Encoding': 'gzip', 'If-None-Match': br.headers.etag });
      assert.equal(gzip.status, 200);
      assert.equal(gzip.headers['content-encoding'], 'gzip');
    });

    it('pictures are sent as they are; ranges and HEAD stay sensible', async () => {
      const png = await fetchWith('/fixed/css/32bits.png', { 'Accept-Encoding': 'gzip, br' });
      assert.equal(png.headers['content-encoding'], undefined);
      assert.equal(png.headers['vary'], undefined);
      assert.ok(png.headers.etag);
      const ranged = await fetchWith('/fixed/css/page.css', { 'Accept-Encoding': 'gzip, br', Range: 'bytes=0-9' });
      assert.equal(ranged.status, 206);
      assert.equal(ranged.headers['content-encoding'], undefined);
      assert.equal(ranged.body.length, 10);
      const whole = await fetchWith('/fixed/css/page.css');
      assert.ok(ranged.body.equals(whole.body.subarray(0, 10)));
      const head = await fetchWith('/fixed/css/page.css', { 'Accept-Encoding': 'br' }, 'HEAD');
      const get = await fetchWith('/fixed/css/page.css', { 'Accept-Encoding': 'br' });
      assert.equal(head.body.length, 0);
      assert.equal(head.headers['content-length'], get.headers['content-length']);
      assert.equal(head.headers.etag, get.headers.etag);
    });
  });

  describe('site files', () => {
    it('text above 1 KiB compressed on the fly per the table, ETag beside Last-Modified', async () => {
      const identity = await fetchWith('/pub/app.js');
      assert.equal(identity.text, SCRIPT);
      assert.ok(identity.headers['last-modified']);
      for (const [acceptEncoding, expected] of TABLE) {
        const res = await fetchWith('/pub/app.js', acceptEncoding === undefined ? {} : { 'Accept-Encoding': acceptEncoding });
        const what = `Accept-Encoding ${JSON.stringify(acceptEncoding)}`;
        assert.equal(res.status, 200, what);
        assert.equal(res.headers['content-encoding'], expected, what);
        assert.equal(res.headers['vary'], 'Accept-Encoding', what);
        assert.equal(res.headers['last-modified'], identity.headers['last-modified'], what);
        assert.ok(decode(res).equals(identity.body), what);
      }
    });

    it('304 for the matching tag; If-Modified-Since still works without one', async () => {
      for (const acceptEncoding of ['gzip', 'br', 'identity']) {
        const first = await fetchWith('/pub/app.js', { 'Accept-Encoding': acceptEncoding });
        assert.match(first.headers.etag, /^"[0-9a-f]+-[0-9a-f]+(-gz|-br)?"$/);
        const again = await fetchWith('/pub/app.js', { 'Accept-Encoding': acceptEncoding, 'If-None-Match': first.headers.etag });
        assert.equal(again.status, 304, acceptEncoding);
        assert.equal(again.headers.etag, first.headers.etag);
        assert.equal(again.headers['last-modified'], undefined, 'beside the tag no date');
        // A tag that does not match wins over a date that would.
        const stale = await fetchWith('/pub/app.js', {
          'Accept-Encoding': acceptEncoding,
          'If-None-Match': '"nope"',
          'If-Modified-Since': first.headers['last-modified'],
        });
        assert.equal(stale.status, 200, acceptEncoding);
      }
      const dated = await fetchWith('/pub/app.js', { 'If-Modified-Since': new Date(Date.now() + 60000).toUTCString() });
      assert.equal(dated.status, 304);
    });

    it('an edit changes the tag', async () => {
      const before = await fetchWith('/pub/small.txt');
      await fs.writeFile(path.join(srv.wd, 'pub/small.txt'), 'short text, edited');
      const after = await fetchWith('/pub/small.txt', { 'If-None-Match': before.headers.etag });
      assert.equal(after.status, 200);
      assert.equal(after.text, 'short text, edited');
      assert.notEqual(after.headers.etag, before.headers.etag);
    });

    it('never compressed: ranges, pictures, small files, HEAD bodies', async () => {
      const ranged = await fetchWith('/pub/app.js', { 'Accept-Encoding': 'gzip, br', Range: 'bytes=5-14' });
      assert.equal(ranged.status, 206);
      assert.equal(ranged.headers['content-encoding'], undefined);
      assert.equal(ranged.text, SCRIPT.slice(5, 15));
      const png = await fetchWith('/pub/big.png', { 'Accept-Encoding': 'gzip, br' });
      assert.equal(png.headers['content-encoding'], undefined);
      assert.ok(png.body.equals(BIG_PNG));
      const small = await fetchWith('/pub/small.txt', { 'Accept-Encoding': 'gzip, br' });
      assert.equal(small.headers['content-encoding'], undefined);
      const head = await fetchWith('/pub/app.js', { 'Accept-Encoding': 'gzip, br' }, 'HEAD');
      assert.equal(head.status, 200);
      assert.equal(head.headers['content-encoding'], undefined);
      assert.equal(Number(head.headers['content-length']), Buffer.byteLength(SCRIPT));
    });

    it('a precompressed sibling is sent as it is, only when not older than the file', async () => {
      const siblings = [['br', 'fresh.css.br'], ['gzip', 'fresh.css.gz']];
      for (const [coding, name] of siblings) {
        const res = await fetchWith('/pub/fresh.css', { 'Accept-Encoding': coding });
        assert.equal(res.headers['content-encoding'], coding);
        assert.ok(res.body.equals(await fs.readFile(path.join(srv.wd, 'pub', name))), `${name} sent byte for byte`);
        assert.equal(decode(res).toString(), STYLE);
        const again = await fetchWith('/pub/fresh.css', { 'Accept-Encoding': coding, 'If-None-Match': res.headers.etag });
        assert.equal(again.status, 304);
      }
      const stale = await fetchWith('/pub/stale.css', { 'Accept-Encoding': 'gzip' });
      assert.equal(stale.headers['content-encoding'], 'gzip');
      assert.ok(!stale.body.equals(await fs.readFile(path.join(srv.wd, 'pub/stale.css.gz'))), 'the older sibling is not used');
      assert.equal(decode(stale).toString(), STYLE);
      // The file edited after its sibling: the sibling is older now.
      await fs.writeFile(path.join(srv.wd, 'pub/fresh.css'), STYLE + '.edited {}\n');
      const edited = await fetchWith('/pub/fresh.css', { 'Accept-Encoding': 'br' });
      assert.equal(decode(edited).toString(), STYLE + '.edited {}\n');
    });
  });

  describe('generated pages', () => {
    it('product, listing and directory index pages compressed, same bytes decoded', async () => {
      for (const page of ['/page/en/5', '/', '/pub/docs/']) {
        const identity = await fetchWith(page);
        assert.ok(identity.body.length > 1024, `${page} is large enough to compress`);
        for (const coding of ['gzip', 'br']) {
          const res = await fetchWith(page, { 'Accept-Encoding': coding });
          assert.equal(res.status, identity.status, page);
          assert.equal(res.headers['content-encoding'], coding, page);
          assert.equal(res.headers['vary'], 'Accept-Encoding', page);
          assert.equal(decode(res).toString(), identity.text, `${page} in ${coding}`);
          assert.ok(res.body.length < identity.body.length * 0.5, `${page} in ${coding} is much smaller`);
          // The same page again: 304 for its tag; the tag of another coding does not match.
          const again = await fetchWith(page, { 'Accept-Encoding': coding, 'If-None-Match': res.headers.etag });
          assert.equal(again.status, 304, `${page} in ${coding} revalidated`);
          assert.equal(again.headers.etag, res.headers.etag);
          const other = await fetchWith(page, { 'If-None-Match': res.headers.etag });
          assert.equal(other.status, 200, `${page}: identity is another form`);
        }
      }
      // The not-found page is below the size worth compressing.
      const gone = await fetchWith('/no/such/page', { 'Accept-Encoding': 'gzip, br' });
      assert.equal(gone.status, 410);
      assert.ok(gone.body.length < 1024);
      assert.equal(gone.headers['content-encoding'], undefined);
    });
  });
});
