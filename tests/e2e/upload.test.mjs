// POST /upload with real clients over HTTP/1.1, HTTP/2 and HTTP/3 (FormData
// encoded by the platform's Response), a raw socket, an HTTP/2 stream and
// an HTTP/3 stream for bodies that stop half-way.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import { mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';

import { startServer } from './lib/server.mjs';
import { PROTOCOLS, PROTOCOLS_CONF, sha256 } from './lib/client.mjs';
import { h3Open } from './lib/h3.mjs';
import { waitFor } from './lib/wait.mjs';

const SITE = { 'pub/favicon.ico': 'i' };

let srv;
before(async () => {
  srv = await startServer({ files: SITE, conf: PROTOCOLS_CONF });
});
after(async () => { await srv?.close(); });

function fileForm(name, bytes, field = 'file0') {
  const form = new FormData();
  form.append('note', 'ignored');
  form.append(field, new Blob([bytes]), name);
  return form;
}

async function filesUnder(dir) {
  const out = [];
  async function walk(d) {
    let entries;
    try { entries = await fs.readdir(d, { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) await walk(p); else out.push(path.relative(srv.wd, p));
    }
  }
  await walk(dir);
  return out;
}

// A body that stops half-way: the head of a part and 2 MiB of it, then the
// connection (HTTP/1.1) or the stream (HTTP/2, HTTP/3) ends. Resolves with what
// ends it.
const CUT_UPLOADS = {
  'HTTP/1.1': async (head) => {
    const sock = net.connect(srv.httpPort, '127.0.0.1');
    await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
    sock.write(`POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=cc\r\n` +
      `Content-Length: ${10 * 1024 * 1024}\r\n\r\n${head}`);
    await new Promise((resolve) => sock.write(Buffer.alloc(2 * 1024 * 1024, 7), resolve));
    return () => sock.destroy();
  },
  'HTTP/2': async (head) => {
    const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, { rejectUnauthorized: false, servername: 'localhost' });
    session.on('error', () => {});
    const stream = session.request({ ':method': 'POST', ':path': '/upload', 'content-type': 'multipart/form-data; boundary=cc' },
      { endStream: false });
    stream.on('error', () => {});
    stream.write(head);
    await new Promise((resolve) => stream.write(Buffer.alloc(2 * 1024 * 1024, 7), resolve));
    return () => { stream.close(http2.constants.NGHTTP2_CANCEL); session.destroy(); };
  },
  'HTTP/3': async (head) => {
    const upload = h3Open(srv.httpsPort, {
      method: 'POST', path: '/upload', open: true, headers: { 'content-type': 'multipart/form-data; boundary=cc' },
    });
    upload.answer.catch(() => { /* cancelled: no answer is the point */ });
    await upload.write(head);
    await upload.write(Buffer.alloc(2 * 1024 * 1024, 7));
    return () => { upload.cancel(); };
  },
};
const startCutUpload = (protocol, head) => CUT_UPLOADS[protocol.name](head);

for (const protocol of PROTOCOLS) describe(`over ${protocol.name}`, () => {
  const send = (options) => protocol.request(srv, { ...options, headers: { Host: 'localhost', ...(options.headers ?? {}) } });

  async function postForm(form) {
    const encoded = new Response(form);
    const body = Buffer.from(await encoded.arrayBuffer());
    const res = await send({ method: 'POST', path: '/upload', body, headers: { 'content-type': encoded.headers.get('content-type') } });
    return { status: res.status, type: res.headers['content-type'], text: res.text };
  }

  // A hand-made multipart body, for names that FormData would percent-encode.
  async function postRaw(disposition, bytes) {
    const boundary = 'b0undary';
    const body = Buffer.concat([
      Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; ${disposition}\r\n\r\n`),
      Buffer.from(bytes),
      Buffer.from(`\r\n--${boundary}--\r\n`),
    ]);
    const res = await send({ method: 'POST', path: '/upload', body, headers: { 'content-type': `multipart/form-data; boundary=${boundary}` } });
    return { status: res.status, type: res.headers['content-type'], text: res.text };
  }

  describe('storing an upload', () => {
    it('cleans the name, answers sorted JSON and serves the bytes back unchanged', async () => {
      const bytes = crypto.randomBytes(300 * 1024);
      const cases = [
        { sent: 'name="file0"; filename="my file.txt"', stored: 'my_file.txt' },
        { sent: 'name="file0"; filename="a\'b\\"c|d.txt"', stored: 'a_b_c_d.txt' },
        { sent: 'name="file0"; filename="..\\\\../x/y.png"', stored: '.._.._x_y.png' },
      ];
      for (const c of cases) {
        const before = Date.now();
        const res = await postRaw(c.sent, bytes);
        const after = Date.now();
        assert.equal(res.status, 200, res.text);
        assert.equal(res.type, 'application/json; charset=utf-8');
        const m = /^\{"name":"(.*)","path":"upload\/([0-9a-f]{64})\/(.*)","ret":"OK"\}$/.exec(res.text);
        assert.ok(m, res.text);
        assert.equal(JSON.parse(res.text).name, c.stored);
        assert.equal(m[3], c.stored);
        // The directory is the digest of "milliseconds-name" at the time of the upload.
        let matched = false;
        for (let t = before; t <= after && !matched; t++) matched = sha256(`${t}-${c.stored}`) === m[2];
        assert.ok(matched, `directory ${m[2]} is no digest of a time in [${before}, ${after}]`);

        const back = await send({ path: `/upload/${m[2]}/${encodeURIComponent(c.stored)}` });
        assert.equal(back.status, 200);
        assert.ok(back.body.equals(bytes), `${c.stored}: bytes differ`);
        // An uploaded page must not run script in the site's origin.
        assert.equal(back.headers['x-content-type-options'], 'nosniff');
        assert.equal(back.headers['content-security-policy'], 'sandbox');

        const listing = await send({ path: `/upload/${m[2]}/` });
        assert.equal(listing.status, 400);
        assert.equal(listing.text, '');
      }
      await srv.waitForLog(/^Received file my file\.txt 307200 bytes$/, 5000);
    });

    it('keeps both uploads of one name made in different milliseconds', async () => {
      const a = JSON.parse((await postForm(fileForm('twice.bin', 'first'))).text);
      // The first upload's millisecond is over once the clock has passed that of its answer.
      const answered = Date.now();
      await waitFor(() => Date.now() > answered, 1000, 'the next millisecond', { intervalMs: 1 });
      const b = JSON.parse((await postForm(fileForm('twice.bin', 'second'))).text);
      assert.equal(a.ret, 'OK');
      assert.equal(b.ret, 'OK');
      assert.notEqual(a.path, b.path);
      assert.equal(await fs.readFile(path.join(srv.wd, a.path), 'utf8'), 'first');
      assert.equal(await fs.readFile(path.join(srv.wd, b.path), 'utf8'), 'second');
    });

    it('refuses a second upload of a name within the same millisecond and keeps the first', async () => {
      // Occupy the target of every millisecond of the next few seconds, as an
      // upload made in that millisecond would. Synchronous calls, so that the
      // occupied stretch still lies ahead on a busy machine.
      const name = 'same.txt';
      const start = Date.now();
      for (let t = start; t < start + 4000; t++) {
        const dir = path.join(srv.wd, 'upload', sha256(`${t}-${name}`));
        mkdirSync(dir, { recursive: true });
        writeFileSync(path.join(dir, name), 'earlier');
      }
      const since = srv.mark();
      const res = JSON.parse((await postForm(fileForm(name, 'later'))).text);
      assert.equal(res.ret, 'File already exist');
      assert.match(res.path, /^upload\/[0-9a-f]{64}\/same\.txt$/);
      assert.equal(await fs.readFile(path.join(srv.wd, res.path), 'utf8'), 'earlier');
      await srv.waitForLog(/^upload file already exist same\.txt$/, 5000, since);
      const left = (await filesUnder(path.join(srv.wd, 'upload', res.path.split('/')[1])));
      assert.deepEqual(left, [res.path], 'no temporary file is left beside it');
    });
  });

  describe('an uploaded page', () => {
    // A page that anyone may upload: were it answered as a page of the
    // sites, its script would run in every site's origin.
    const PAGE = '<html lang="en"><head><title>THE_TITLE</title></head><body><script>alert(document.cookie)</script></body></html>';

    it('is never a directory index page, never redirected, and always carries the upload protections', async () => {
      const stored = JSON.parse((await postForm(fileForm('index.html', PAGE))).text);
      assert.equal(stored.ret, 'OK');
      const dir = stored.path.split('/')[1];
      // Every way to reach the upload's directory or its index.html.
      const cases = [
        { path: `/upload/${dir}/`, status: 400, body: '' },
        { path: `/upload/${dir}/index.html`, status: 200, body: PAGE },
        { path: `/upload/${dir}/index.html?lang=en`, status: 200, body: PAGE },
        { path: `/upload//${dir}/`, status: 400, body: '' },
        { path: `/./upload/${dir}/`, status: 400, body: '' },
        { path: `/pub/${dir}/`, host: 'upload' },
        { path: `/pub/${dir}/index.html`, host: 'upload' },
      ];
      for (const c of cases) {
        const res = await send({ path: c.path, headers: c.host ? { Host: c.host } : {} });
        const what = `${c.host ?? 'localhost'} ${c.path}: ${res.status} ${res.headers['content-type']}`;
        assert.notEqual(res.status, 301, what);
        assert.ok(!res.text.includes('THE_TITLE') || res.text === PAGE, `${what}: the page was filled in`);
        if (res.text.includes('<script>') || 'status' in c) {
          assert.equal(res.headers['x-content-type-options'], 'nosniff', what);
          assert.equal(res.headers['content-security-policy'], 'sandbox', what);
        }
        if ('status' in c) {
          assert.equal(res.status, c.status, what);
          assert.equal(res.text, c.body, what);
        }
      }
    });
  });

  describe('uploads that store nothing', () => {
    it('answers the .unknow extension and the empty name without touching the disk', async () => {
      const cases = [
        { name: 'video.UNKNOW', want: { name: 'video.UNKNOW', path: 'upload//', ret: 'OK' } },
        { name: 'clip.unknow', want: { name: 'clip.unknow', path: 'upload//', ret: 'OK' } },
      ];
      const before = await filesUnder(path.join(srv.wd, 'upload'));
      for (const c of cases) {
        const res = await postForm(fileForm(c.name, 'x'));
        assert.equal(res.status, 200);
        assert.deepEqual(JSON.parse(res.text), c.want);
      }
      const empty = await postRaw('name="file0"; filename=""', 'x');
      assert.equal(empty.text, '{"name":"","path":"upload//","ret":"file no name"}');
      assert.deepEqual(await filesUnder(path.join(srv.wd, 'upload')), before);
    });

    it('answers 400 "No file is received" for a missing file0 and bodies that are no form', async () => {
      const cases = [
        () => postForm(fileForm('a.txt', 'x', 'file1')),
        () => postRaw('name="file0"', 'a plain value, no file'),
        () => send({ method: 'POST', path: '/upload', body: 'plain text' }),
        () => send({
          method: 'POST',
          path: '/upload',
          headers: { 'content-type': 'multipart/form-data; boundary=zz' },
          body: '--zz\r\nContent-Disposition: form-data; name="file0"; filename="cut.txt"\r\n\r\nno closing delimiter',
        }),
      ];
      for (const [i, run] of cases.entries()) {
        const res = await run();
        assert.equal(res.status, 400, `case ${i}`);
        assert.equal(res.text, '{"message":"No file is received"}', `case ${i}`);
      }
      assert.ok(!(await filesUnder(path.join(srv.wd, 'upload'))).some((f) => f.includes('cut.txt')));
    });

    it('leaves no file behind when the body stops half-way', async () => {
      const before = await filesUnder(path.join(srv.wd, 'upload'));
      const head = '--cc\r\nContent-Disposition: form-data; name="file0"; filename="broken.bin"\r\n\r\n';
      const uploads = () => filesUnder(path.join(srv.wd, 'upload'));
      const cut = await startCutUpload(protocol, head);
      try {
        // The part is being written while it arrives...
        await waitFor(async () => (await uploads()).length === before.length + 1, 5000,
          'the file of the part being received', { seen: uploads });
      } finally {
        cut();
      }
      // ...and once the body is cut, the server notices and removes what it wrote.
      await waitFor(async () => (await uploads()).length === before.length, 5000,
        'the removal of the cut upload', { seen: uploads });
      assert.deepEqual(await uploads(), before);
    });
  });
});

describe('a body over the limit', () => {
  it('answers 413 with Connection: close and keeps nothing when a chunked body passes the limit', async () => {
    const before = await filesUnder(path.join(srv.wd, 'upload'));
    const res = await new Promise((resolve, reject) => {
      const req = http.request({
        host: '127.0.0.1', port: srv.httpPort, method: 'POST', path: '/upload',
        headers: { 'content-type': 'multipart/form-data; boundary=zz', 'transfer-encoding': 'chunked' },
      }, (r) => {
        let body = '';
        r.on('data', (c) => { body += c; });
        r.on('end', () => resolve({ status: r.statusCode, connection: r.headers.connection, body }));
      });
      // The server answers and closes while we still send.
      req.on('error', (e) => (['EPIPE', 'ECONNRESET'].includes(e.code) ? null : reject(e)));
      req.write('--zz\r\nContent-Disposition: form-data; name="file0"; filename="huge.bin"\r\n\r\n');
      const chunk = Buffer.alloc(1024 * 1024, 1);
      let left = 501;  // MiB: one more than the limit of 500
      const pump = () => {
        while (left > 0 && !req.destroyed) {
          left--;
          if (!req.write(chunk)) return req.once('drain', pump);
        }
        if (!req.destroyed) req.end('\r\n--zz--\r\n');
      };
      pump();
    });
    assert.equal(res.status, 413);
    assert.equal(res.connection, 'close');
    assert.equal(res.body, 'request too large');
    assert.deepEqual(await filesUnder(path.join(srv.wd, 'upload')), before);
  });
});

describe('the free-space reserve', () => {
  // A reserve larger than any disk: every upload would cross it.
  let full;
  before(async () => {
    full = await startServer({ files: SITE, conf: { http2: true, upload_reserve_mib: 1000000000000 } });
  });
  after(async () => { await full?.close(); });

  const stored = async () => {
    try { return await fs.readdir(path.join(full.wd, 'upload'), { recursive: true }); } catch { return []; }
  };

  it('answers 507 before storing, with or without a length, over HTTP/1.1 and HTTP/2, and leaves nothing', async () => {
    const form = new Response(fileForm('big.bin', crypto.randomBytes(64 * 1024)));
    const type = form.headers.get('content-type');
    const body = Buffer.from(await form.arrayBuffer());
    const chunked = () => new Promise((resolve, reject) => {
      const req = http.request({
        host: '127.0.0.1', port: full.httpPort, method: 'POST', path: '/upload',
        headers: { Host: 'localhost', 'content-type': type, 'transfer-encoding': 'chunked' },
      }, (r) => {
        let text = '';
        r.on('data', (c) => { text += c; });
        r.on('end', () => resolve({ status: r.statusCode, text }));
      });
      req.on('error', reject);
      req.write(body.subarray(0, 1000));
      req.end(body.subarray(1000));
    });
    const since = full.mark();
    const cases = [
      ['HTTP/1.1 with Content-Length', () => PROTOCOLS[0].request(full, { method: 'POST', path: '/upload', body, headers: { Host: 'localhost', 'content-type': type } })],
      ['HTTP/1.1 chunked', chunked],
      ['HTTP/2', () => PROTOCOLS[1].request(full, { method: 'POST', path: '/upload', body, headers: { Host: 'localhost', 'content-type': type } })],
    ];
    for (const [what, send] of cases) {
      const res = await send();
      assert.equal(res.status, 507, `${what}: ${res.text}`);
      assert.equal(res.text, '{"message":"Insufficient Storage"}', what);
      assert.deepEqual(await stored(), [], `${what}: nothing stored, no temporary file`);
    }
    await full.waitForLog(/^upload refused: it would leave less free space than the reserve/, 5000, since);
  });
});
