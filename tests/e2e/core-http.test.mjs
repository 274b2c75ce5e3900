// HTTP behaviour of the core, over HTTP/1.1, HTTP/2 and HTTP/3: static mounts, the
// not-found page, the embedded /fixed tree, the /pub/ alias, caching
// headers, cross-origin headers, the favicon route; and the request log.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';

import { startServer, TIME_PREFIX, message } from './lib/server.mjs';
import { PROTOCOLS, PROTOCOLS_CONF, request, get, icon, CORS_HEADERS, parseResponse } from './lib/client.mjs';
import { waitForStall } from './lib/proc.mjs';

const PNG = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  Buffer.from('not really pixels'),
]);
const SUB_PAGE = '<!DOCTYPE html><html lang="en"><head><title>THE_TITLE</title></head><body><p>sub page</p></body></html>';
const LAST_MODIFIED = new Date('2020-01-02T03:04:05Z');

const FILES = {
  'pub/favicon.ico': icon('PUB-ICON'),
  'pub/x.txt': 'pub-x',
  'alpha.test/favicon.ico': icon('ALPHA-ICON'),
  'alpha.test/x.txt': 'alpha-x',
  'beta.test:8080/favicon.ico': icon('BETA-ICON'),
  'beta.test:8080/x.txt': 'beta-x',
  'ab/favicon.ico': icon('AB-ICON'),
  'ab/c.png': PNG,
  'ab/hello.txt': 'hello from ab\n',
  'ab/big.txt': '0123456789abcdefghij',
  'ab/sub/index.html': SUB_PAGE,
  'ab/sub/title_en.txt': 'Sub Title',
  'ab/alpha.test/deep.txt': 'deep-in-ab',
  'nofav/file.txt': 'nofav-file',
  'shopdata/item.txt': 'shop-item',
  'plain.txt': 'plain-file-content',
};
const SYMLINKS = { shop: 'shopdata', filelink: 'plain.txt' };

let srv;
let port;

before(async () => {
  srv = await startServer({ files: FILES, symlinks: SYMLINKS, conf: PROTOCOLS_CONF });
  port = srv.httpPort;
  await fs.utimes(path.join(srv.wd, 'ab/hello.txt'), LAST_MODIFIED, LAST_MODIFIED);
});
after(async () => { await srv?.close(); });

function assertCorsHeaders(res) {
  for (const [name, value] of Object.entries(CORS_HEADERS)) {
    assert.equal(res.headers[name], value, name);
  }
}

function assertNotFoundPage(res, what) {
  assert.equal(res.status, 410, `${what}: status`);
  assert.equal(res.headers['content-type'], 'text/html; charset=utf-8', `${what}: content type`);
  assert.match(res.text, /NOT FOUND/, `${what}: the not-found page`);
}

// Every case runs over each protocol against the one server.
for (const protocol of PROTOCOLS) describe(`over ${protocol.name}`, () => {
  const send = (options) => protocol.request(srv, options);
  const get = (p, host = 'localhost', headers = {}) => send({ path: p, headers: { Host: host, ...headers } });

  describe('site static mounts', () => {
    it('logs exactly the qualifying entries of the working directory as mounts', () => {
      const readyAt = srv.messages().indexOf('######### ready ##########');
      const startup = new Set(srv.messages().slice(0, readyAt));
      for (const name of ['ab', 'alpha.test', 'beta.test:8080', 'pub', 'shop']) {
        assert.ok(startup.has(name), `mount ${name} is logged`);
      }
      for (const name of ['nofav', 'shopdata', 'filelink', 'plain.txt', 'cert']) {
        assert.ok(!startup.has(name), `${name} is not mounted`);
      }
      const msgs = srv.messages().slice(0, readyAt);
      const order = ['ab', 'alpha.test', 'beta.test:8080', 'pub', 'shop'].map((n) => msgs.indexOf(n));
      assert.deepEqual([...order].sort((a, b) => a - b), order, 'mounted in order of names');
    });

    const cases = [
      // path, status, body (for 200)
      ['/ab/hello.txt', 200, 'hello from ab\n'],
      ['/shop/item.txt', 200, 'shop-item'], // link to a directory: mounted without favicon.ico
      ['/abc.png', 200, PNG], // plain prefix match: /ab + c.png
      ['/ab/alpha.test/deep.txt', 200, 'deep-in-ab'],
      ['/nofav/file.txt', 410], // directory without favicon.ico
      ['/shopdata/item.txt', 410], // the link target itself has no favicon.ico
      ['/filelink', 410], // link to a plain file
      ['/plain.txt', 410], // files of the working directory are not served
      ['/ab/missing.txt', 410],
      ['/ab/sub', 410], // a directory is not a file
    ];
    for (const [p, status, body] of cases) {
      it(`GET ${p} -> ${status}`, async () => {
        const res = await get(p);
        if (status === 410) {
          assertNotFoundPage(res, p);
          for (const secret of ['nofav-file', 'shop-item', 'plain-file-content']) {
            assert.ok(!res.text.includes(secret), `${p} must not leak ${secret}`);
          }
        } else {
          assert.equal(res.status, status);
          assert.deepEqual(res.body, Buffer.from(body));
        }
      });
    }

    it('serves with content type, Last-Modified and Content-Length, and answers HEAD without a body', async () => {
      const png = await get('/ab/c.png');
      assert.equal(png.status, 200);
      assert.equal(png.headers['content-type'], 'image/png');

      const txt = await get('/ab/hello.txt');
      assert.equal(txt.status, 200);
      assert.match(txt.headers['content-type'], /^text\/plain/);
      assert.equal(txt.headers['last-modified'], LAST_MODIFIED.toUTCString());
      assert.equal(txt.headers['content-length'], String('hello from ab\n'.length));

      const head = await send({ method: 'HEAD', path: '/ab/hello.txt' });
      assert.equal(head.status, 200);
      assert.equal(head.headers['content-length'], String('hello from ab\n'.length));
      assert.equal(head.headers['last-modified'], LAST_MODIFIED.toUTCString());
      assert.equal(head.body.length, 0);
    });

    const conditional = [
      ['the file time', LAST_MODIFIED.toUTCString(), 304],
      ['a later time', new Date(LAST_MODIFIED.getTime() + 86400e3).toUTCString(), 304],
      ['an earlier time', new Date(LAST_MODIFIED.getTime() - 86400e3).toUTCString(), 200],
    ];
    for (const [what, since, status] of conditional) {
      it(`If-Modified-Since ${what} -> ${status}`, async () => {
        const res = await get('/ab/hello.txt', 'localhost', { 'If-Modified-Since': since });
        assert.equal(res.status, status);
        if (status === 304) assert.equal(res.body.length, 0);
        else assert.equal(res.text, 'hello from ab\n');
      });
    }

    const ranges = [
      ['bytes=2-5', 206, 'bytes 2-5/20', '2345'],
      ['bytes=-3', 206, 'bytes 17-19/20', 'hij'],
      ['bytes=18-', 206, 'bytes 18-19/20', 'ij'],
      ['bytes=100-200', 416, 'bytes */20', null],
    ];
    for (const [range, status, contentRange, body] of ranges) {
      it(`Range ${range} -> ${status}`, async () => {
        const res = await get('/ab/big.txt', 'localhost', { Range: range });
        assert.equal(res.status, status);
        assert.equal(res.headers['content-range'], contentRange);
        if (body !== null) assert.equal(res.text, body);
      });
    }

    it('a large file and a large range of it are sent piece by piece, never held whole', async () => {
      // 96 MiB, mostly a hole, with markers at known places.
      const size = 96 * 1024 * 1024;
      const markers = [[0, 'first'], [65530, 'across-a-piece'], [50 * 1024 * 1024, 'middle'], [size - 4, 'last']];
      const file = path.join(srv.wd, 'ab/large.bin');
      const handle = await fs.open(file, 'w');
      await handle.truncate(size);
      for (const [at, text] of markers) await handle.write(Buffer.from(text), 0, text.length, at);
      await handle.close();

      // Reads an answer as it streams, keeping only the bytes at the markers.
      const fetchCounting = async (range) => {
        const headers = { Host: 'localhost', ...(range ? { Range: range } : {}) };
        const start = range ? Number(/^bytes=(\d+)-/.exec(range)[1]) : 0;
        let received = 0;
        const seen = {};
        const head = await protocol.stream(srv, { path: '/ab/large.bin', headers }, (chunk) => {
          for (const [at, text] of markers) {
            const from = at - start - received;
            if (from + text.length > 0 && from < chunk.length) {
              seen[at] = (seen[at] ?? '') + chunk.subarray(Math.max(0, from), Math.min(chunk.length, from + text.length)).toString('latin1');
            }
          }
          received += chunk.length;
        });
        return { ...head, received, seen };
      };

      // The growth of the server's peak resident memory is what counts (not
      // looked at under AddressSanitizer: see sanitized()).
      const peakKiB = async () => Number(/VmHWM:\s+(\d+) kB/.exec(await fs.readFile(`/proc/${srv.pid}/status`, 'utf8'))[1]);
      const peakBefore = await peakKiB();
      const whole = await fetchCounting(null);
      assert.equal(whole.status, 200);
      assert.equal(whole.received, size);
      const open = await fetchCounting('bytes=0-');
      assert.equal(open.status, 206);
      assert.equal(open.headers['content-range'], `bytes 0-${size - 1}/${size}`);
      assert.equal(open.received, size);
      for (const answer of [whole, open]) {
        for (const [at, text] of markers) assert.equal(answer.seen[at], text, `marker at ${at}`);
      }
      const part = await get('/ab/large.bin', 'localhost', { Range: 'bytes=65530-65543' });
      assert.equal(part.status, 206);
      assert.equal(part.text, 'across-a-piece');

      const grown = (await peakKiB()) - peakBefore;
      if (!srv.sanitized()) assert.ok(grown < 48 * 1024, `peak resident memory grew by ${grown} KiB for a ${size / 1048576} MiB file`);
    });

    const indexRedirects = [
      ['/ab/sub/index.html', './'],
      ['/ab/sub/index.html?x=1&y=two', './?x=1&y=two'],
    ];
    for (const [p, location] of indexRedirects) {
      it(`GET ${p} redirects 301 to ${location}`, async () => {
        const res = await get(p);
        assert.equal(res.status, 301);
        assert.equal(res.headers.location, location);
        assert.ok(!res.text.includes('sub page'), 'the page itself is not served');
      });
    }

    it('the directory form of that page is answered as an index page', async () => {
      const res = await get('/ab/sub/');
      assert.equal(res.status, 200);
      assert.match(res.headers['content-type'], /^text\/html/);
      assert.equal(res.headers['cache-control'], 'no-cache');
      assert.match(res.text, /sub page/);
      assert.match(res.text, /<title>Sub Title<\/title>/);
    });
  });

  describe('directory paths without an index page', () => {
    const cases = [
      ['GET', '/ab/'], ['GET', '/nofav/'], ['GET', '/shop/'], ['GET', '/nowhere/'],
      ['GET', '/fixed/'], ['GET', '/fixed/css/'], ['GET', '/upload/'],
      ['POST', '/ab/'], // other methods are answered the same way
    ];
    for (const [method, p] of cases) {
      it(`${method} ${p} -> 400 with an empty body`, async () => {
        const res = await send({ method, path: p, headers: { Host: 'localhost' }, body: method === 'GET' ? undefined : 'x' });
        assert.equal(res.status, 400);
        assert.equal(res.body.length, 0);
      });
    }
  });

  describe('not-found page and cross-origin headers', () => {
    const withCors = [
      ['GET', '/nothing'],
      ['GET', '/login'], // the route exists for POST only
      ['POST', '/nothing/at/all'],
      ['PUT', '/nothing'],
    ];
    for (const [method, p] of withCors) {
      it(`${method} ${p} -> 410 page with the four cross-origin headers`, async () => {
        const res = await send({ method, path: p, headers: { Host: 'localhost' }, body: method === 'GET' ? undefined : '' });
        assertNotFoundPage(res, `${method} ${p}`);
        assertCorsHeaders(res);
      });
    }

    const preflight = ['/login', '/whisper', '/quarn'];
    for (const p of preflight) {
      it(`OPTIONS ${p} -> 200, empty body, cross-origin headers`, async () => {
        const res = await send({
          method: 'OPTIONS',
          path: p,
          headers: { Host: 'localhost', Origin: 'http://elsewhere.test', 'Access-Control-Request-Method': 'POST' },
        });
        assert.equal(res.status, 200);
        assert.equal(res.body.length, 0);
        assertCorsHeaders(res);
      });
    }

    const withoutCors = ['/fixed/css/page.css', '/ab/hello.txt', '/favicon.ico'];
    for (const p of withoutCors) {
      it(`GET ${p} carries no cross-origin headers`, async () => {
        const res = await get(p);
        assert.equal(res.status, 200);
        for (const name of Object.keys(CORS_HEADERS)) {
          assert.equal(res.headers[name], undefined, name);
        }
      });
    }
  });

  describe('embedded /fixed tree', () => {
    it('serves /fixed/css/page.css whatever the Host', async () => {
      const bodies = [];
      for (const host of ['localhost', 'alpha.test', 'unknown.example']) {
        const res = await get('/fixed/css/page.css', host);
        assert.equal(res.status, 200, host);
        assert.match(res.headers['content-type'], /^text\/css/, host);
        assert.ok(res.body.length > 0, host);
        bodies.push(res.text);
      }
      assert.equal(bodies[1], bodies[0]);
      assert.equal(bodies[2], bodies[0]);
    });

    it('HEAD /fixed/css/page.css answers the size without a body', async () => {
      const full = await get('/fixed/css/page.css');
      const head = await send({ method: 'HEAD', path: '/fixed/css/page.css' });
      assert.equal(head.status, 200);
      assert.equal(head.body.length, 0);
      assert.equal(Number(head.headers['content-length']), full.body.length);
    });

    it('GET /fixed/css redirects 301 to /fixed/css/', async () => {
      const res = await get('/fixed/css');
      assert.equal(res.status, 301);
      assert.equal(new URL(res.headers.location, 'http://h/fixed/css').pathname, '/fixed/css/');
    });

    it('a file the tree lacks gets the not-found page', async () => {
      assertNotFoundPage(await get('/fixed/css/nope.css'), '/fixed/css/nope.css');
    });
  });

  describe('site alias /pub/', () => {
    const hosts = [
      ['alpha.test', 'alpha-x'],
      ['beta.test:8080', 'beta-x'], // directory named with the port
      ['beta.test', 'pub-x'], // without the port no directory matches
      ['unknown.example', 'pub-x'],
      ['..', 'pub-x'],
      ['.', 'pub-x'],
      ['ab/../alpha.test', 'pub-x'], // slashes never name a site
      ['ALPHA.TEST', 'pub-x'], // letter case follows the file system
    ];
    for (const [host, body] of hosts) {
      it(`Host ${host}: /pub/x.txt -> ${body}`, async () => {
        if (protocol.name !== 'HTTP/1.1' && host.includes('/')) {
          // Not an authority HTTP/2 or HTTP/3 can carry: the stream is
          // refused before any handler (PROTOCOL_ERROR, H3_MESSAGE_ERROR).
          await assert.rejects(get('/pub/x.txt', host), protocol.name === 'HTTP/2' ? /PROTOCOL_ERROR/ : /code 0x10e\)/);
          return;
        }
        const res = await get('/pub/x.txt', host);
        assert.equal(res.status, 200);
        assert.equal(res.text, body);
      });
    }

    it('only the first /pub/ is rewritten, wherever it stands', async () => {
      // /ab/pub/deep.txt -> /ab/alpha.test/deep.txt
      const res = await get('/ab/pub/deep.txt', 'alpha.test');
      assert.equal(res.status, 200);
      assert.equal(res.text, 'deep-in-ab');
      // For another host the rewritten path names nothing.
      assertNotFoundPage(await get('/ab/pub/deep.txt', 'beta.test:8080'), 'other host');
    });
  });

  describe('Cache-Control', () => {
    const cases = [
      ['GET', '/nothing', 'no-cache'],
      ['GET', '/ab/hello.txt', 'no-cache'],
      ['GET', '/fixed/css/page.css', 'no-cache'],
      ['GET', '/pub/x.txt', 'no-cache'],
      ['POST', '/nothing', undefined],
      ['PUT', '/nothing', undefined],
    ];
    for (const [method, p, expected] of cases) {
      it(`${method} ${p} -> ${expected ?? 'no Cache-Control'}`, async () => {
        const res = await send({ method, path: p, headers: { Host: 'alpha.test' }, body: method === 'GET' ? undefined : 'a=1' });
        assert.ok(res.status < 500, `status ${res.status}`);
        assert.equal(res.headers['cache-control'], expected);
      });
    }
  });

  describe('favicon route', () => {
    const cases = [
      ['alpha.test', 'ALPHA-ICON'],
      ['beta.test:8080', 'BETA-ICON'],
      ['unknown.example', 'PUB-ICON'],
    ];
    for (const [host, marker] of cases) {
      it(`Host ${host} gets its site's favicon`, async () => {
        const res = await get('/favicon.ico', host);
        assert.equal(res.status, 200);
        assert.deepEqual(res.body, icon(marker));
        assert.match(res.headers['content-type'], /icon/);
      });
    }

    it('a site without favicon.ico gets 404', async () => {
      const res = await get('/favicon.ico', 'nofav');
      assert.equal(res.status, 404);
      assert.ok(!res.body.includes(Buffer.from('PUB-ICON')), 'no fallback to another site');
    });
  });
});

describe('a file held in memory, replaced while an answer is written from it', () => {
  // Distinct bytes all through, so that an answer mixing two versions, or
  // written from memory given back, cannot pass for either.
  const version = (tag) => {
    const bytes = Buffer.alloc(240 * 1024);
    for (let i = 0; i < bytes.length; i += 4) bytes.writeUInt32BE((i * 2654435761 + tag) >>> 0, i);
    return bytes;
  };

  it('a client that stalls mid-answer still gets the old file whole; others get the new one', async () => {
    const file = path.join(srv.wd, 'pub/held.bin');
    const old = version(1);
    const replaced = version(2);
    await fs.writeFile(file, old);
    const warm = await get(port, '/pub/held.bin', 'pub');
    assert.equal(warm.status, 200);
    assert.ok(warm.body.equals(old), 'the first answer is the file');

    const chunks = [];
    const sock = net.connect({ port, host: '127.0.0.1' });
    await new Promise((resolve, reject) => sock.once('connect', resolve).once('error', reject));
    sock.on('data', (c) => chunks.push(c));
    sock.pause();
    sock.write('GET /pub/held.bin HTTP/1.1\r\nHost: pub\r\n\r\n');
    try {
      // The answer waits in the server, part of it not yet written.
      await waitForStall(sock.localPort, port);

      const next = `${file}.next`;
      await fs.writeFile(next, replaced);
      await fs.rename(next, file);
      for (let i = 0; i < 3; i++) {
        const res = await get(port, '/pub/held.bin', 'pub');
        assert.equal(res.status, 200);
        assert.ok(res.body.equals(replaced), 'an answer after the replacement is the new file');
      }

      sock.resume();
      const whole = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('the stalled answer never ended')), 10000);
        const check = () => {
          const res = parseResponse(Buffer.concat(chunks));
          if (res && res.body.length >= Number(res.headers['content-length'])) {
            clearTimeout(timer);
            resolve(res);
          }
        };
        sock.on('data', check);
        check();
      });
      assert.equal(whole.status, 200);
      assert.equal(Number(whole.headers['content-length']), old.length);
      assert.ok(whole.body.equals(old), 'the stalled answer is the old file, whole');
    } finally {
      sock.destroy();
    }
  });
});

describe('request log', () => {
  it('logs one line per request with status, client address, method and path', async () => {
    const since = srv.mark();
    await get(port, '/logged-path-1');
    await request(port, { method: 'POST', path: '/logged-path-2', headers: { Host: 'x' }, body: 'a' });
    await get(port, '/ab/hello.txt');
    const lineFor = async (re) => message((await srv.waitForLog(re, 5000, since)).line);
    const reqLine = (status, method, p) =>
      new RegExp(`^\\[http\\] ${status} \\| [^|]+ \\| (::ffff:)?127\\.0\\.0\\.1 \\| ${method} ${p.replace(/[.?*+]/g, '\\$&')}$`);
    await lineFor(reqLine(410, 'GET', '/logged-path-1'));
    await lineFor(reqLine(410, 'POST', '/logged-path-2'));
    await lineFor(reqLine(200, 'GET', '/ab/hello.txt'));
  });

  it('writes control characters of a decoded path as escapes, so a request cannot add a line of its own', async () => {
    const since = srv.mark();
    await get(port, '/ctl%0A2026/01/01%2000:00:00%20[http]%20200%20forged%0D%1B%7Fend');
    await srv.waitForLog(/^\[http\] \d+ \| [^|]+ \| [^|]+ \| GET \/ctl%0A2026\/01\/01 00:00:00 \[http\] 200 forged%0D%1B%7Fend$/, 5000, since);
    assert.ok(!srv.messages(since).some((m) => m.startsWith('[http] 200 forged')), 'no forged line');
  });

  it('every log line begins with the local date and time', () => {
    assert.ok(srv.lines.length > 5);
    for (const line of srv.lines) assert.match(line, TIME_PREFIX);
  });
});
