// Live preview (live_preview: true): every generated page carries the
// script, and its change stream at /_preview tells once of an edit of what
// the page was built from (a title, a part's text, a new section, a removed
// marker file, a ready-made page and its relocated assets), never of another
// site's; a burst of writes gives one or two reloads; a stream is a
// connection like any other (budget, idle limit, shutdown). With the
// setting off pages are as without it and /_preview is an unknown path. The
// browser suite browser-preview.test.mjs watches a page refresh itself.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fsSync from 'node:fs';
import fs from 'node:fs/promises';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import path from 'node:path';

import { startServer } from './lib/server.mjs';
import { get, h2Request, request } from './lib/client.mjs';
import { title } from './lib/html.mjs';
import { waitFor } from './lib/wait.mjs';
import { rawH2, frame, ping, requestBlock, windowUpdate, TYPE, FLAG } from './lib/h2frames.mjs';

const SCRIPT = '<script src="/fixed/css/live-preview.js"></script>';

const FILES = {
  'shop/corp_en.txt': 'Shop',
  'shop/favicon.ico': 'ico',
  'shop/0/title_en.txt': 'Group en',
  'shop/5/title_en.txt': 'Widget en',
  'shop/5/0/en.txt': 'A widget that does what it says.',
  'shop/6/title_en.txt': 'Gadget en',
  'shop/6/on_navbar.txt': '',
  'shop/3/index.html': '<!DOCTYPE html><html lang="en"><head><title>THE_TITLE</title>'
    + '<link rel="stylesheet" href="/assets/app.css"></head><body><p>ready-made</p></body></html>',
  'shop/3/title_en.txt': 'Ready-made en',
  'shop/3/_assets/app.css': 'p { color: red; }',
  // A product whose page writes its download list.
  'shop/9/title_en.txt': 'Downloads',
  'shop/9/0/download.txt': '',
  'shop/9/files/tool.zip': 'zip',
  'other/corp_en.txt': 'Other',
  'other/favicon.ico': 'ico',
  'other/5/title_en.txt': 'Other widget',
  'other/5/0/en.txt': 'other text',
};

/**
 * A change stream as the page's script opens it, read by an independent
 * client: `events` collects each event's name as it comes, `ended` tells
 * when the server closed it.
 */
function openChanges(port, host, page, { tls = false, h2 = false } = {}) {
  return new Promise((resolve, reject) => {
    const stream = { events: [], ended: false, status: 0, headers: {}, raw: '' };
    const path = `/_preview?path=${encodeURIComponent(page)}`;
    const onText = (chunk) => {
      stream.raw += chunk;
      // Events end with an empty line; the first piece says how soon to reconnect.
      let end;
      while ((end = stream.raw.indexOf('\n\n')) >= 0) {
        const block = stream.raw.slice(0, end);
        stream.raw = stream.raw.slice(end + 2);
        const name = /^event: (.*)$/m.exec(block);
        if (name) stream.events.push({ name: name[1], at: Date.now() });
        else if (/^retry: /m.test(block)) stream.open = true;
      }
      if (stream.open) resolve(stream);
    };
    const ended = () => { stream.ended = true; resolve(stream); };
    if (h2) {
      // Over HTTP/2 the stream of events is one stream of the connection.
      const session = http2.connect(`https://127.0.0.1:${port}`, { rejectUnauthorized: false, servername: 'localhost' });
      session.on('error', ended);
      const req = session.request({ ':path': path, ':authority': host, accept: 'text/event-stream' });
      req.on('response', (head) => { stream.status = head[':status']; stream.headers = head; });
      req.setEncoding('utf8');
      req.on('data', onText);
      req.on('end', ended);
      req.on('error', ended);
      req.on('close', ended);
      stream.close = () => session.destroy();
    } else {
      const req = (tls ? https : http).get({
        host: '127.0.0.1', port, agent: false, rejectUnauthorized: false, path,
        headers: { Host: host, Accept: 'text/event-stream' },
      }, (res) => {
        stream.status = res.statusCode;
        stream.headers = res.headers;
        res.setEncoding('utf8');
        res.on('data', onText);
        res.on('end', ended);
        res.on('error', ended);
        res.on('close', ended);
      });
      req.on('error', (err) => { stream.ended = true; stream.error = err; resolve(stream); });
      req.setTimeout(15000, () => req.destroy(new Error('no stream within 15 s')));
      stream.close = () => req.destroy();
    }
    setTimeout(() => reject(new Error(`no stream head for ${host} ${page}`)), 10000).unref();
  });
}

const changes = (stream) => stream.events.filter((e) => e.name === 'change').length;

async function write(wd, rel, text) {
  await fs.mkdir(path.dirname(path.join(wd, rel)), { recursive: true });
  await fs.writeFile(path.join(wd, rel), text);
}

describe('change streams', () => {
  let srv;
  before(async () => {
    srv = await startServer({ files: FILES, conf: { live_preview: true, http2: true } });
  });
  after(async () => { await srv.close(); });

  // Each edit of what the page was built from gives one change; the stream
  // ends with it.
  const EDITS = [
    { what: 'a title edited', page: '/page/en/5', edit: (wd) => write(wd, 'shop/5/title_en.txt', 'Widget v2') },
    { what: "a part's text edited", page: '/page/en/5', edit: (wd) => write(wd, 'shop/5/0/en.txt', 'New text.') },
    { what: 'a new section directory', page: '/page/en/5', edit: (wd) => write(wd, 'shop/7/title_en.txt', 'New') },
    { what: 'a marker file removed', page: '/page/en/5', edit: (wd) => fs.rm(path.join(wd, 'shop/6/on_navbar.txt')) },
    { what: 'a new section on the listing page', page: '/', edit: (wd) => write(wd, 'shop/8/title_en.txt', 'Eight') },
    { what: "a ready-made page's index.html", page: '/pub/3/',
      edit: (wd) => write(wd, 'shop/3/index.html', '<html><head><title>THE_TITLE</title></head><body>new</body></html>') },
    { what: "a ready-made page's relocated asset", page: '/pub/3/',
      edit: (wd) => write(wd, 'shop/3/_assets/app.css', 'p { color: blue; }') },
  ];
  for (const { what, page, edit } of EDITS) {
    it(`${what}: one change`, async () => {
      const shown = await get(srv.httpPort, page, 'shop');
      assert.equal(shown.status, 200);
      assert.ok(shown.text.includes(SCRIPT), 'the page carries the script');
      const stream = await openChanges(srv.httpPort, 'shop', page);
      assert.equal(stream.status, 200);
      assert.match(stream.headers['content-type'], /^text\/event-stream/);
      assert.equal(changes(stream), 0, 'nothing changed before the edit');
      const edited = Date.now();
      await edit(srv.wd);
      // A bound with slack for a loaded machine; the author sees it within a second.
      await waitFor(() => stream.ended, 5000, 'the change and the end of the stream', { seen: () => stream.events });
      assert.equal(changes(stream), 1);
      assert.ok(stream.events[0].at - edited < 5000);
    });
  }

  it('a stream over HTTP/2 tells of a change the same way, beside other requests on its connection', async () => {
    assert.equal((await h2Request(srv.httpsPort, { path: '/page/en/5', headers: { Host: 'shop' } })).status, 200);
    const stream = await openChanges(srv.httpsPort, 'shop', '/page/en/5', { h2: true });
    assert.equal(stream.status, 200);
    assert.match(stream.headers['content-type'], /^text\/event-stream/);
    assert.equal(stream.headers['content-length'], undefined);
    await write(srv.wd, 'shop/5/title_en.txt', 'Widget over h2');
    await waitFor(() => stream.ended, 5000, 'the change over HTTP/2', { seen: () => stream.events });
    assert.equal(changes(stream), 1);
  });

  it('a stream over HTTPS tells of a change the same way', async () => {
    const tls = { rejectUnauthorized: false };
    assert.equal((await request(srv.httpsPort, { path: '/page/en/5', headers: { Host: 'shop' }, tlsOptions: tls })).status, 200);
    const stream = await openChanges(srv.httpsPort, 'shop', '/page/en/5', { tls: true });
    assert.equal(stream.status, 200);
    await write(srv.wd, 'shop/5/title_en.txt', 'Widget over TLS');
    await waitFor(() => stream.ended, 5000, 'the change over HTTPS', { seen: () => stream.events });
    assert.equal(changes(stream), 1);
  });

  it("an edit in another site gives none; the site's own edit then gives one", async () => {
    await get(srv.httpPort, '/page/en/5', 'shop');
    await get(srv.httpPort, '/page/en/5', 'other');
    const mine = await openChanges(srv.httpPort, 'shop', '/page/en/5');
    const theirs = await openChanges(srv.httpPort, 'other', '/page/en/5');
    await write(srv.wd, 'other/5/title_en.txt', 'Other v2');
    await waitFor(() => theirs.ended, 5000, "the other site's change", { seen: () => theirs.events });
    assert.equal(changes(theirs), 1);
    // The streams are looked at together: had the other site's edit been
    // told to this one, it would have come with the other's.
    const before = changes(mine);
    const edited = Date.now();
    await write(srv.wd, 'shop/5/title_en.txt', 'Widget v3');
    await waitFor(() => mine.ended, 5000, "the site's own change", { seen: () => mine.events });
    assert.equal(before, 0, "the other site's edit was not told");
    assert.equal(changes(mine), 1);
    assert.ok(mine.events[0].at >= edited, 'the change told is the one made after the other site\'s');
  });

  it("a render's own writes (a download list) are not told as a change", async () => {
    const page = await get(srv.httpPort, '/page/en/9', 'shop');
    assert.ok(page.text.includes('tool.zip'), 'the list is on the page');
    assert.ok(fsSync.existsSync(path.join(srv.wd, 'shop/9/0/en.txt')), 'the render wrote the list');
    const mine = await openChanges(srv.httpPort, 'shop', '/page/en/9');
    // Streams are looked at together: by the time another stream opened
    // later tells of its edit, a change of this one would have been told.
    await get(srv.httpPort, '/page/en/5', 'other');
    const control = await openChanges(srv.httpPort, 'other', '/page/en/5');
    await write(srv.wd, 'other/5/title_en.txt', 'Other, once more');
    await waitFor(() => control.ended, 5000, "the other site's change", { seen: () => control.events });
    assert.equal(changes(mine), 0);
    await write(srv.wd, 'shop/9/title_en.txt', 'Downloads v2');
    await waitFor(() => mine.ended, 5000, 'the change', { seen: () => mine.events });
    assert.equal(changes(mine), 1);
  });

  it('a burst of 50 writes gives one or two reloads', async () => {
    // The page's script, played by hand: on a change, load the page again
    // and open a new stream.
    let reloads = 0;
    let current;
    let lastWrite = Infinity;
    const follow = async () => {
      current = await openChanges(srv.httpPort, 'shop', '/page/en/5');
      const mine = current;
      await waitFor(() => mine.ended || Date.now() > lastWrite + 1500, 10000, 'a change or quiet after the burst');
      if (!changes(mine)) return;
      reloads += 1;
      await get(srv.httpPort, '/page/en/5', 'shop');
      await follow();
    };
    await get(srv.httpPort, '/page/en/5', 'shop');
    const following = follow();
    await waitFor(() => current, 5000, 'the first stream');
    for (let i = 0; i < 50; i++) {
      const rel = i % 2 ? 'shop/5/0/en.txt' : `shop/5/title_en.txt`;
      await fs.writeFile(path.join(srv.wd, rel), `burst ${i}`);
    }
    lastWrite = Date.now();
    // No later event can be waited for: quiet for 1.5 s after the last write
    // ends the count.
    await following;
    current.close();
    assert.ok(reloads >= 1 && reloads <= 2, `reloads: ${reloads}`);
    assert.equal(title((await get(srv.httpPort, '/page/en/5', 'shop')).text), 'burst 48');
  });

  it('a page the server has not rendered is told to reload at once', async () => {
    const stream = await openChanges(srv.httpPort, 'shop', '/page/en/6?never=rendered');
    await waitFor(() => stream.ended, 5000, 'the change', { seen: () => stream.events });
    assert.equal(changes(stream), 1);
  });

  it('a stream without a page path is refused', async () => {
    for (const target of ['/_preview', '/_preview?path=', '/_preview?path=page%2Fen%2F5']) {
      const res = await get(srv.httpPort, target, 'shop');
      assert.equal(res.status, 400, target);
    }
  });
});

describe('a change stream is a connection like any other', () => {
  it('the idle time limit ends a quiet stream', async () => {
    const srv = await startServer({ files: FILES, conf: { live_preview: true, idle_timeout: 1 } });
    try {
      await get(srv.httpPort, '/page/en/5', 'shop');
      const quiet = await openChanges(srv.httpPort, 'shop', '/page/en/5');
      await waitFor(() => quiet.ended, 10000, 'the idle limit to end the stream');
      assert.equal(changes(quiet), 0);
    } finally {
      await srv.close();
    }
  });

  it('the connection budget counts streams: a newcomer takes the place of one', async () => {
    const srv = await startServer({ files: FILES, conf: { live_preview: true, max_connections: 2 } });
    try {
      await get(srv.httpPort, '/page/en/5', 'shop');
      const first = await openChanges(srv.httpPort, 'shop', '/page/en/5');
      const second = await openChanges(srv.httpPort, 'shop', '/page/en/5');
      const res = await get(srv.httpPort, '/page/en/5', 'shop');
      assert.equal(res.status, 200);
      await waitFor(() => first.ended || second.ended, 5000, 'a stream to make room');
      assert.equal(changes(first) + changes(second), 0, 'ended without a change');
      first.close();
      second.close();
    } finally {
      await srv.close();
    }
  });

  it('shutdown with an open stream ends in order', async () => {
    const srv = await startServer({ files: FILES, conf: { live_preview: true } });
    try {
      await get(srv.httpPort, '/page/en/5', 'shop');
      const stream = await openChanges(srv.httpPort, 'shop', '/page/en/5');
      const code = await srv.stop();
      assert.equal(code, 0);
      assert.ok(stream.ended);
      const msgs = srv.messages();
      assert.ok(msgs.includes('Service shut down gracefully'), msgs.join('\n'));
      assert.ok(!msgs.some((m) => /^Https? shutdown err/.test(m)), msgs.join('\n'));
    } finally {
      await srv.close();
    }
  });
});

// Over HTTP/2 a stream of events is flow-controlled like any answer: what
// the peer does with its receive window decides whether its bytes move.
describe('a change stream over HTTP/2 and send_timeout', () => {
  let srv;
  before(async () => {
    srv = await startServer({ files: FILES, conf: { live_preview: true, http2: true, send_timeout: 1 } });
  });
  after(async () => { await srv.close(); });

  // A page never rendered: its stream is told to reload at once, so bytes
  // wait to go out from the start.
  const openUnrendered = async (window) => {
    const conn = await rawH2(srv.httpsPort, { 4: window });
    await conn.send(frame(TYPE.HEADERS, FLAG.END_HEADERS | FLAG.END_STREAM, 1,
      requestBlock('/_preview?path=%2Fpage%2Fen%2F6%3Fnever%3Drendered', 'GET', 'shop')));
    return conn;
  };
  const dataOf = (conn) => Buffer.concat(conn.frames.filter((f) => f.type === TYPE.DATA && f.stream === 1).map((f) => f.payload)).toString();

  it('a peer that never opens its window is cut after send_timeout, however often it pings', async () => {
    const conn = await openUnrendered(0);
    const t = Date.now();
    // Answers to pings are bytes sent, but not the stream's.
    const pinging = setInterval(() => { conn.send(ping(1)); }, 200);
    try {
      await waitFor(() => conn.socket.destroyed, 10000, 'the connection to be cut',
        { seen: () => conn.frames.map((f) => f.type) });
    } finally {
      clearInterval(pinging);
      conn.close();
    }
    const waited = Date.now() - t;
    assert.ok(waited > 900 && waited < 8000, `cut after ${waited} ms`);
    assert.ok(conn.frames.some((f) => f.type === TYPE.HEADERS && f.stream === 1), 'the head went out');
    assert.ok(conn.frames.some((f) => f.type === TYPE.PING && (f.flags & FLAG.ACK)), 'pings were answered');
    assert.equal(dataOf(conn), '', 'no byte of the stream went out');
  });

  it('a peer that opens its window a few bytes at a time gets the whole stream, however long it takes', async () => {
    const conn = await openUnrendered(4);
    const t = Date.now();
    const opening = setInterval(() => { conn.send(windowUpdate(1, 4)); }, 200);
    try {
      await waitFor(() => conn.frames.some((f) => f.type === TYPE.DATA && f.stream === 1 && (f.flags & FLAG.END_STREAM)),
        20000, 'the end of the stream', { seen: () => dataOf(conn) });
    } finally {
      clearInterval(opening);
      conn.close();
    }
    assert.ok(Date.now() - t > 2000, 'the stream took longer than send_timeout');
    assert.equal(dataOf(conn), 'retry: 1000\n\nevent: change\ndata: /page/en/6?never=rendered\n\n');
  });
});

describe('live_preview off', () => {
  let off;
  let on;
  before(async () => {
    [off, on] = await Promise.all([
      startServer({ files: FILES }),
      startServer({ files: FILES, conf: { live_preview: true } }),
    ]);
  });
  after(async () => { await Promise.all([off.close(), on.close()]); });

  it('pages are as without the setting: the same bytes less the script', async () => {
    for (const page of ['/page/en/5', '/', '/pub/3/', '/pages1/en']) {
      const [plain, previewed] = await Promise.all([get(off.httpPort, page, 'shop'), get(on.httpPort, page, 'shop')]);
      assert.equal(plain.status, 200, page);
      assert.ok(!plain.text.includes('live-preview'), page);
      assert.equal(previewed.text.split(SCRIPT).length, 2, `one script on ${page}`);
      assert.ok(previewed.text.indexOf(SCRIPT) < previewed.text.lastIndexOf('</body>'), `before the body's end on ${page}`);
      assert.equal(previewed.text.replace(SCRIPT, ''), plain.text, page);
    }
  });

  it('/_preview answers 410 like any unknown path', async () => {
    const [preview, unknown] = await Promise.all([
      get(off.httpPort, '/_preview?path=%2Fpage%2Fen%2F5', 'shop'),
      get(off.httpPort, '/no-such-path', 'shop'),
    ]);
    assert.equal(preview.status, 410);
    assert.equal(preview.text, unknown.text);
    assert.equal(preview.headers['content-type'], unknown.headers['content-type']);
  });

  it('without the content snapshot live preview stays off and says so', async () => {
    const srv = await startServer({ files: FILES, conf: { live_preview: true, content_cache: false } });
    try {
      await srv.waitForLog(/^live_preview is off: it needs the content snapshot: content_cache is off$/);
      const page = await get(srv.httpPort, '/page/en/5', 'shop');
      assert.equal(page.status, 200);
      assert.ok(!page.text.includes('live-preview'));
      assert.equal((await get(srv.httpPort, '/_preview?path=%2Fpage%2Fen%2F5', 'shop')).status, 410);
    } finally {
      await srv.close();
    }
  });

  it('the script is served from the compiled-in files', async () => {
    const res = await get(on.httpPort, '/fixed/css/live-preview.js', 'shop');
    assert.equal(res.status, 200);
    assert.match(res.headers['content-type'], /javascript/);
    assert.ok(res.text.includes("new EventSource('/_preview?path='"));
  });
});
