// HTTP/2 on the HTTPS listener: the setting and the protocol list, the same
// answers and log lines as HTTP/1.1, WebSocket on HTTP/1.1 beside it, and
// the limits against what has been used on HTTP/2 servers, each with a
// hand-made client (lib/h2frames.mjs).

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import http2 from 'node:http2';

import { startServer } from './lib/server.mjs';
import { PROTOCOLS, h2Request, request, tlsProbe, icon } from './lib/client.mjs';
import { rawH2, frame, settings, rstStream, ping, priority, windowUpdate, field, indexedField, firstDynamicEntry, requestBlock, TYPE, FLAG, ERROR } from './lib/h2frames.mjs';
import { openSocket } from './lib/ws.mjs';
import { waitFor } from './lib/wait.mjs';
import { peakResidentKiB, descriptorCount } from './lib/proc.mjs';

const BIG = Buffer.alloc(3 * 1024 * 1024, 'x');
// Small enough to be answered from memory, large enough for several DATA
// frames and more than one write; each 4-byte word holds its own offset, so
// a piece sent from the wrong place or twice shows.
const MID = Buffer.alloc(200 * 1024);
for (let at = 0; at < MID.length; at += 4) MID.writeUInt32BE(at, at);
const FILES = {
  'pub/favicon.ico': icon('PUB'),
  'pub/corp_en.txt': 'Two',
  'pub/5/title_en.txt': 'Product',
  'pub/5/0/en.txt': 'A part of the page. '.repeat(100),
  'pub/note.txt': 'a note\n',
  'pub/big.bin': BIG,
  'pub/mid.bin': MID,
};

const tlsOptions = { servername: 'localhost' };
const h2 = { name: 'HTTP/2', send: (srv, options) => h2Request(srv.httpsPort, options) };
const h1tls = { name: 'HTTP/1.1 over TLS', send: (srv, options) => request(srv.httpsPort, { ...options, tlsOptions }) };

describe('the setting and the protocol list', () => {
  it('offers exactly http/1.1 by default and h2 first when http2 is true', async () => {
    for (const [conf, offered, chosen] of [
      [{}, ['h2', 'http/1.1'], 'http/1.1'],
      [{ http2: true }, ['h2', 'http/1.1'], 'h2'],
      [{ http2: true }, ['http/1.1', 'h2'], 'h2'],
      [{ http2: true }, ['http/1.1'], 'http/1.1'],
    ]) {
      const srv = await startServer({ files: FILES, conf });
      try {
        const probe = await tlsProbe(srv.httpsPort, { servername: 'localhost', alpn: offered });
        assert.equal(probe.alpn, chosen, `${JSON.stringify(conf)} offered ${offered}`);
        if (chosen === 'http/1.1') assert.equal(probe.response.status, 200);
        // No protocol list at all: HTTP/1.1 as before.
        const plain = await tlsProbe(srv.httpsPort, { servername: 'localhost', path: '/pub/note.txt' });
        assert.equal(plain.alpn, false);
        assert.equal(plain.response.text, 'a note\n');
      } finally {
        await srv.close();
      }
    }
  });
});

describe('the same answers over both protocols', () => {
  let srv;
  before(async () => { srv = await startServer({ files: FILES, conf: { http2: true } }); });
  after(async () => { await srv?.close(); });

  // Requests whose answers must agree, head and body, the date aside.
  const CASES = [
    { path: '/pub/note.txt' },
    { path: '/pub/note.txt', method: 'HEAD' },
    { path: '/pub/big.bin' },
    { path: '/pub/big.bin', headers: { range: 'bytes=1000-2999' } },
    { path: '/pub/big.bin', headers: { range: 'bytes=0-0,5-9' } },
    { path: '/pub/big.bin', headers: { range: 'bytes=9999999-' } },
    { path: '/pub/mid.bin' },
    { path: '/pub/mid.bin', headers: { range: 'bytes=16000-150001' } },
    { path: '/fixed/css/page.css', headers: { 'accept-encoding': 'br' } },
    { path: '/fixed/css/page.css', headers: { 'accept-encoding': 'gzip' } },
    { path: '/page/en/5', headers: { 'accept-encoding': 'gzip' } },
    { path: '/page/en/5' },
    { path: '/' },
    { path: '/nothing/here' },
    { path: '/pub/missing.txt' },
    { path: '/fixed/css/' },
    { path: '/pub/../etc/passwd' },
    { path: '/quarn/get', method: 'POST', body: 'not json' },
    { path: '/upload', method: 'OPTIONS' },
  ];

  it('answers each case as HTTP/1.1 over TLS does', async () => {
    for (const c of CASES) {
      const options = { method: c.method ?? 'GET', path: c.path, headers: { Host: 'localhost', ...(c.headers ?? {}) }, body: c.body };
      const one = await h1tls.send(srv, options);
      const two = await h2.send(srv, options);
      const what = `${options.method} ${c.path} ${JSON.stringify(c.headers ?? {})}`;
      assert.equal(two.status, one.status, what);
      assert.ok(two.body.equals(one.body), `${what}: the same body`);
      const { date: d1, connection, 'keep-alive': ka, ...head1 } = one.headers;
      const { date: d2, ...head2 } = two.headers;
      assert.deepEqual(head2, head1, what);
      assert.ok(d2, `${what}: dated`);
    }
  });

  it('conditional requests: the tag from one protocol validates over the other', async () => {
    const first = await h2.send(srv, { path: '/pub/note.txt', headers: { Host: 'localhost' } });
    for (const p of [h1tls, h2]) {
      const again = await p.send(srv, { path: '/pub/note.txt', headers: { Host: 'localhost', 'if-none-match': first.headers.etag } });
      assert.equal(again.status, 304, p.name);
      assert.equal(again.body.length, 0, p.name);
    }
  });

  it('logs the same request line over both protocols', async () => {
    const lineOf = async (p) => {
      const { messages } = await srv.logOf(() => p.send(srv, { path: '/pub/note.txt?x=1', headers: { Host: 'localhost' } }));
      const lines = messages.filter((m) => m.startsWith('[http]'));
      assert.equal(lines.length, 1, `${p.name}: one request line\n${messages.join('\n')}`);
      assert.match(lines[0], /^\[http\] 200 \| .* \| GET \/pub\/note\.txt$/);
      return lines[0].replace(/\| [0-9.]+ms \|/, '| LATENCY |');
    };
    assert.equal(await lineOf(h2), await lineOf(h1tls));
  });

  it('never sends the fields HTTP/2 forbids, even for 413 with Connection: close', async () => {
    const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, { rejectUnauthorized: false, servername: 'localhost' });
    try {
      const stream = session.request({ ':method': 'POST', ':path': '/quarn/get', 'content-length': String(600 * 1024 * 1024) }, { endStream: false });
      const head = await new Promise((resolve, reject) => { stream.on('response', resolve); stream.on('error', reject); });
      assert.equal(head[':status'], 413);
      for (const name of ['connection', 'keep-alive', 'transfer-encoding', 'upgrade']) assert.equal(head[name], undefined, name);
      stream.close();
    } finally {
      session.destroy();
    }
  });

  it('keeps many requests in flight on one connection', async () => {
    const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, { rejectUnauthorized: false, servername: 'localhost' });
    try {
      const one = (p) => new Promise((resolve, reject) => {
        const s = session.request({ ':path': p });
        const chunks = [];
        s.on('data', (c) => chunks.push(c));
        s.on('end', () => resolve(Buffer.concat(chunks)));
        s.on('error', reject);
      });
      // Answers from a file, from memory and a rendered page, interleaved.
      const kinds = [['/pub/big.bin', BIG], ['/pub/mid.bin', MID], ['/page/en/5']];
      const bodies = await Promise.all(Array.from({ length: 60 }, (_, i) => one(kinds[i % 3][0])));
      for (const [i, body] of bodies.entries()) {
        const expected = kinds[i % 3][1] ?? bodies[2];
        assert.ok(body.equals(expected), `stream ${i}: ${kinds[i % 3][0]}, ${body.length} bytes`);
      }
    } finally {
      session.destroy();
    }
  });

  it('shows an edit on the next request of the same connection, also when that request shares its read with others', async () => {
    const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, { rejectUnauthorized: false, servername: 'localhost' });
    const file = path.join(srv.wd, 'pub/edited.txt');
    try {
      const one = (p) => new Promise((resolve, reject) => {
        const s = session.request({ ':path': p });
        const chunks = [];
        s.on('data', (c) => chunks.push(c));
        s.on('end', () => resolve(Buffer.concat(chunks).toString()));
        s.on('error', reject);
      });
      for (let round = 0; round < 20; round++) {
        fs.writeFileSync(file, `version ${round}`);
        // Several streams sent at once usually arrive in one read.
        const bodies = await Promise.all([one('/pub/edited.txt'), one('/pub/note.txt'), one('/pub/edited.txt')]);
        assert.deepEqual(bodies, [`version ${round}`, 'a note\n', `version ${round}`], `round ${round}`);
      }
    } finally {
      session.destroy();
      fs.rmSync(file, { force: true });
    }
  });

  it('leaves the WebSocket endpoint on HTTP/1.1: a wss client connects beside h2', async () => {
    // A browser that has h2 for the page offers http/1.1 alone for the socket.
    const client = await openSocket(srv.httpsPort, { tls: true, ALPNProtocols: ['http/1.1'] });
    try {
      assert.equal(client.ws.readyState, 1);
    } finally {
      client.terminate();
    }
    const res = await h2.send(srv, { path: '/ws', headers: { Host: 'localhost' } });
    assert.notEqual(res.status, 101);
  });
});

// Hand-made clients against a server with short time limits.
describe('the frame rules a peer can break', () => {
  let srv;
  before(async () => { srv = await startServer({ files: FILES, conf: { http2: true } }); });
  after(async () => { await srv?.close(); });

  const get = (id) => frame(TYPE.HEADERS, FLAG.END_HEADERS | FLAG.END_STREAM, id, requestBlock('/pub/note.txt'));
  // A request whose body has not come yet: its stream stays open.
  const post = (id) => frame(TYPE.HEADERS, FLAG.END_HEADERS, id, requestBlock('/quarn/get', 'POST'));
  const data = (id, payload = Buffer.from('abc'), flags = 0) => frame(TYPE.DATA, flags, id, payload);
  const ANSWERED = (id) => ({ answered: id });
  const { PROTOCOL_ERROR, FLOW_CONTROL_ERROR, STREAM_CLOSED, FRAME_SIZE_ERROR } = ERROR;

  // [what, steps (frames to send, in one write each, or a stream whose
  // answer to wait for), what the server must do: end the connection with
  // GOAWAY and a code, reset a stream with a code, or go on serving].
  const CASES = [
    ['PRIORITY on stream 0', [[priority(0, 1)]], { goaway: PROTOCOL_ERROR }],
    ['PRIORITY making an idle stream depend on itself', [[priority(3, 3)]], { goaway: PROTOCOL_ERROR }],
    ['PRIORITY making an open stream depend on itself', [[post(1), priority(1, 1)]], { rst: [1, PROTOCOL_ERROR] }],
    ['PRIORITY of another length than 5', [[frame(TYPE.PRIORITY, 0, 3, Buffer.alloc(4))]], { goaway: FRAME_SIZE_ERROR }],
    ['HEADERS making a stream depend on itself', [[frame(TYPE.HEADERS, FLAG.END_HEADERS | FLAG.END_STREAM | FLAG.PRIORITY, 1,
      Buffer.concat([Buffer.from([0, 0, 0, 1, 15]), requestBlock('/pub/note.txt')]))]], { goaway: PROTOCOL_ERROR }],
    ['a stream id lower than one already used', [[get(5)], ANSWERED(5), [get(3)]], { goaway: PROTOCOL_ERROR }],
    ['a stream id lower than one already used, in the same read', [[get(5), get(3)]], { goaway: PROTOCOL_ERROR }],
    ['DATA on a stream the peer ended, after its answer', [[get(1)], ANSWERED(1), [data(1)]], { goaway: STREAM_CLOSED }],
    ['HEADERS on a stream the peer ended, after its answer', [[get(1)], ANSWERED(1), [get(1)]], { goaway: STREAM_CLOSED }],
    ['DATA on a stream the peer ended, before its answer', [[get(1), data(1)]], { goaway: STREAM_CLOSED }],
    ['DATA on a stream id the peer passed over', [[get(1), get(7)], ANSWERED(7), [data(3)]], { goaway: STREAM_CLOSED }],
    ['DATA on a stream the peer reset', [[post(1), rstStream(1)], [data(1)]], { rst: [1, STREAM_CLOSED] }],
    ['DATA on a stream the peer reset, in the same read', [[post(1), rstStream(1), data(1)]], { rst: [1, STREAM_CLOSED] }],
    ['HEADERS on a stream the peer reset', [[post(1), rstStream(1)], [get(1)]], { rst: [1, STREAM_CLOSED] }],
    ['DATA on stream 0', [[data(0)]], { goaway: PROTOCOL_ERROR }],
    ['DATA on an idle stream', [[data(7)]], { goaway: PROTOCOL_ERROR }],
    ['DATA with more padding than payload', [[post(1), data(1, Buffer.from([10, 1, 2]), FLAG.PADDED)]], { goaway: PROTOCOL_ERROR }],
    ['HEADERS on stream 0', [[get(0)]], { goaway: PROTOCOL_ERROR }],
    ['HEADERS on an even stream id', [[get(2)]], { goaway: PROTOCOL_ERROR }],
    ['trailers without END_STREAM', [[post(1), frame(TYPE.HEADERS, FLAG.END_HEADERS, 1, requestBlock('/x'))]], { rst: [1, PROTOCOL_ERROR] }],
    ['CONTINUATION without HEADERS', [[frame(TYPE.CONTINUATION, FLAG.END_HEADERS, 1)]], { goaway: PROTOCOL_ERROR }],
    ['another frame inside a header block', [[frame(TYPE.HEADERS, FLAG.END_STREAM, 1, requestBlock('/pub/note.txt')), ping()]], { goaway: PROTOCOL_ERROR }],
    ['CONTINUATION of another stream', [[frame(TYPE.HEADERS, FLAG.END_STREAM, 1, requestBlock('/pub/note.txt')),
      frame(TYPE.CONTINUATION, FLAG.END_HEADERS, 3)]], { goaway: PROTOCOL_ERROR }],
    ['PUSH_PROMISE from a client', [[post(1), frame(TYPE.PUSH_PROMISE, FLAG.END_HEADERS, 1, Buffer.concat([Buffer.from([0, 0, 0, 2]), requestBlock('/')]))]], { goaway: PROTOCOL_ERROR }],
    ['RST_STREAM on stream 0', [[rstStream(0)]], { goaway: PROTOCOL_ERROR }],
    ['RST_STREAM on an idle stream', [[rstStream(9)]], { goaway: PROTOCOL_ERROR }],
    ['RST_STREAM of another length than 4', [[post(1), frame(TYPE.RST_STREAM, 0, 1, Buffer.alloc(3))]], { goaway: FRAME_SIZE_ERROR }],
    ['SETTINGS on a stream', [[frame(TYPE.SETTINGS, 0, 1)]], { goaway: PROTOCOL_ERROR }],
    ['SETTINGS of a length not a multiple of 6', [[frame(TYPE.SETTINGS, 0, 0, Buffer.alloc(5))]], { goaway: FRAME_SIZE_ERROR }],
    ['SETTINGS ACK with a payload', [[frame(TYPE.SETTINGS, FLAG.ACK, 0, Buffer.alloc(6))]], { goaway: FRAME_SIZE_ERROR }],
    ['SETTINGS_ENABLE_PUSH other than 0 or 1', [[settings({ 2: 2 })]], { goaway: PROTOCOL_ERROR }],
    ['SETTINGS_INITIAL_WINDOW_SIZE above 2^31-1', [[settings({ 4: 0x80000000 })]], { goaway: FLOW_CONTROL_ERROR }],
    ['SETTINGS_MAX_FRAME_SIZE below 16384', [[settings({ 5: 100 })]], { goaway: PROTOCOL_ERROR }],
    ['PING of another length than 8', [[frame(TYPE.PING, 0, 0, Buffer.alloc(7))]], { goaway: FRAME_SIZE_ERROR }],
    ['PING on a stream', [[frame(TYPE.PING, 0, 1, Buffer.alloc(8))]], { goaway: PROTOCOL_ERROR }],
    ['GOAWAY on a stream', [[frame(TYPE.GOAWAY, 0, 1, Buffer.alloc(8))]], { goaway: PROTOCOL_ERROR }],
    ['WINDOW_UPDATE of 0 for the connection', [[windowUpdate(0, 0)]], { goaway: PROTOCOL_ERROR }],
    ['WINDOW_UPDATE of another length than 4', [[frame(TYPE.WINDOW_UPDATE, 0, 0, Buffer.alloc(3))]], { goaway: FRAME_SIZE_ERROR }],
    ['WINDOW_UPDATE past 2^31-1 for the connection', [[windowUpdate(0, 0x7fffffff)]], { goaway: FLOW_CONTROL_ERROR }],
    ['WINDOW_UPDATE past 2^31-1 for a stream', [[post(1), windowUpdate(1, 0x7fffffff)]], { rst: [1, FLOW_CONTROL_ERROR] }],
    ['WINDOW_UPDATE on an idle stream', [[windowUpdate(9, 10)]], { goaway: PROTOCOL_ERROR }],
    ['a frame above SETTINGS_MAX_FRAME_SIZE', [[post(1), data(1, Buffer.alloc(16385))]], { goaway: FRAME_SIZE_ERROR }],
    // What is allowed goes on being served.
    ['PRIORITY on an idle stream', [[priority(3, 1)]], 'served'],
    ['PRIORITY on a closed stream', [[get(1)], ANSWERED(1), [priority(1, 0)]], 'served'],
    ['stream ids that pass some over', [[get(1), get(7)], ANSWERED(7)], 'served'],
    ['a frame of an unknown type', [[frame(0x42, 0, 0, Buffer.alloc(4))]], 'served'],
  ];

  const ended = (conn, id) => conn.frames.some((f) => f.stream === id && (f.type === TYPE.HEADERS || f.type === TYPE.DATA) && (f.flags & FLAG.END_STREAM));

  for (const [what, steps, expected] of CASES) {
    it(`${what}: ${expected === 'served' ? 'served on' : expected.goaway !== undefined ? 'GOAWAY' : 'RST_STREAM'}`, async () => {
      const conn = await rawH2(srv.httpsPort);
      try {
        for (const step of steps) {
          if (step.answered) await waitFor(() => ended(conn, step.answered), 5000, `the answer on stream ${step.answered}`);
          else await conn.send(Buffer.concat(step));
        }
        if (expected.goaway !== undefined) {
          await waitFor(() => conn.goaway !== null, 5000, 'GOAWAY', { seen: () => conn.frames.map((f) => f.type) });
          assert.equal(conn.goaway, expected.goaway, 'the error code');
          await conn.closed;
          return;
        }
        // A request after them is answered: what they caused came before it.
        await conn.send(get(101));
        await waitFor(() => ended(conn, 101) || conn.goaway !== null, 5000, 'the answer after them');
        assert.equal(conn.goaway, null, 'the connection goes on');
        const resets = conn.frames.filter((f) => f.type === TYPE.RST_STREAM).map((f) => [f.stream, f.payload.readUInt32BE(0)]);
        assert.deepEqual(resets, expected === 'served' ? [] : [expected.rst]);
      } finally {
        conn.close();
      }
    });
  }
});

describe('limits and attacks', () => {
  let srv;
  before(async () => {
    srv = await startServer({ files: FILES, conf: { http2: true, http2_max_streams: 7, idle_timeout: 2, send_timeout: 2, header_timeout: 2, body_timeout: 2 } });
  });
  after(async () => { await srv?.close(); });

  // Another client keeps getting answers while an attack runs.
  async function answeredMeanwhile(attack, server = srv) {
    let done = false;
    let worst = 0;
    const watcher = (async () => {
      while (!done) {
        const t = Date.now();
        const res = await request(server.httpPort, { path: '/pub/note.txt', headers: { Host: 'localhost' } });
        assert.equal(res.status, 200);
        worst = Math.max(worst, Date.now() - t);
        await new Promise((r) => setTimeout(r, 20));
      }
    })();
    try { return await attack(); } finally { done = true; await watcher; assert.ok(worst < 1000, `another client waited ${worst} ms`); }
  }

  it('advertises the stream limit and refuses streams past it', async () => {
    const conn = await rawH2(srv.httpsPort);
    try {
      await waitFor(() => conn.frames.find((f) => f.type === TYPE.SETTINGS && !(f.flags & FLAG.ACK)), 5000, 'the server SETTINGS');
      const s = conn.frames.find((f) => f.type === TYPE.SETTINGS && !(f.flags & FLAG.ACK)).payload;
      const entries = new Map();
      for (let i = 0; i < s.length; i += 6) entries.set(s.readUInt16BE(i), s.readUInt32BE(i + 2));
      assert.equal(entries.get(3), 7, 'SETTINGS_MAX_CONCURRENT_STREAMS');
      assert.equal(entries.has(8), false, 'no extended CONNECT');
      // Ten uploads left open: the ones past seven are refused.
      const heads = [];
      for (let i = 0; i < 10; i++) heads.push(frame(TYPE.HEADERS, FLAG.END_HEADERS, 1 + 2 * i, requestBlock('/quarn/get', 'POST')));
      await conn.send(Buffer.concat(heads));
      await waitFor(() => conn.frames.filter((f) => f.type === TYPE.RST_STREAM).length >= 3, 5000, 'three refused streams',
        { seen: () => conn.frames.map((f) => f.type) });
      const refused = conn.frames.filter((f) => f.type === TYPE.RST_STREAM);
      assert.deepEqual(refused.map((f) => f.stream).sort((a, b) => a - b), [15, 17, 19]);
      assert.ok(refused.every((f) => f.payload.readUInt32BE(0) === 7), 'REFUSED_STREAM');
    } finally {
      conn.close();
    }
  });

  it('answers a rapid reset flood with GOAWAY and keeps serving others', async () => {
    // A server of its own with the usual send time limit: this suite's 2 s
    // may cut a flooding client that is slow to read its answers on a busy
    // machine before the reset budget sends GOAWAY.
    const flooded = await startServer({ files: FILES, conf: { http2: true } });
    try {
      await rapidResetFlood(flooded);
    } finally {
      await flooded.close();
    }
  });

  // Up to 100,000 streams opened and cancelled, in rounds. A round's
  // requests go out a moment before their resets, so the server has begun
  // each before it is cancelled: the work the flood costs is its pages.
  async function rapidResetFlood(target) {
    const since = await target.logFence();
    const started = Date.now();
    await answeredMeanwhile(async () => {
      const conn = await rawH2(target.httpsPort);
      try {
        const ROUND = 50;  // below the server's 100 streams at once
        for (let id = 1, sent = 0; sent < 100000 && conn.goaway === null && !conn.socket.destroyed; sent += ROUND) {
          const ids = Array.from({ length: ROUND }, (_, i) => id + 2 * i);
          id += 2 * ROUND;
          if (!await conn.send(Buffer.concat(ids.map((s) => frame(TYPE.HEADERS, FLAG.END_HEADERS | FLAG.END_STREAM, s, requestBlock('/page/en/5')))))) break;
          await new Promise((resolve) => setImmediate(resolve));
          if (!await conn.send(Buffer.concat(ids.map((s) => rstStream(s))))) break;
        }
        await waitFor(() => conn.goaway !== null, 10000, 'GOAWAY',
          { seen: () => ({ destroyed: conn.socket.destroyed, frames: conn.frames.length }) });
        assert.equal(conn.goaway, ERROR.ENHANCE_YOUR_CALM);
        await conn.closed;
      } finally {
        conn.close();
      }
    }, target);
    // Pages built for cancelled streams: bounded by the reset budget (1000
    // at once and 33 more a second) and the streams open at once (100), not
    // by the flood.
    const seconds = Math.ceil((Date.now() - started) / 1000);
    // Every line of the flood is in once a later request's line is.
    const until = await target.logFence();
    const built = target.messages(since).slice(0, until - since).filter((m) => m.includes('GET /page/en/5')).length;
    assert.ok(built <= 1000 + 33 * seconds + 100, `${built} pages built in ${seconds} s`);
  }

  for (const [name, flood] of [
    ['PING', (i) => ping(i)],
    ['SETTINGS', () => settings({ 4: 65535 })],
    ['empty DATA', () => frame(TYPE.DATA, 0, 1, Buffer.alloc(0))],
  ]) {
    it(`bounds a ${name} flood`, async () => {
      await answeredMeanwhile(async () => {
        const conn = await rawH2(srv.httpsPort);
        try {
          // Stream 1 stays open (a POST without its body) for the empty frames.
          await conn.send(frame(TYPE.HEADERS, FLAG.END_HEADERS, 1, requestBlock('/quarn/get', 'POST')));
          for (let round = 0; round < 20 && conn.goaway === null && !conn.socket.destroyed; round++) {
            if (!await conn.send(Buffer.concat(Array.from({ length: 1000 }, (_, i) => flood(i))))) break;
          }
          await waitFor(() => conn.goaway !== null || conn.socket.destroyed, 10000, 'GOAWAY or a closed connection');
          await conn.closed;
        } finally {
          conn.close();
        }
      });
    });
  }

  it('bounds a CONTINUATION flood by the head limit', async () => {
    await answeredMeanwhile(async () => {
      const conn = await rawH2(srv.httpsPort);
      try {
        await conn.send(frame(TYPE.HEADERS, 0, 1, requestBlock('/')));
        const piece = field('x-filler', 'f'.repeat(100));
        for (let i = 0; i < 2000 && !conn.socket.destroyed; i++) {
          if (!await conn.send(frame(TYPE.CONTINUATION, 0, 1, piece))) break;
        }
        await waitFor(() => conn.socket.destroyed || conn.goaway !== null, 10000, 'the connection ended');
        await conn.closed;
        assert.ok(conn.bytes < 64 * 1024, 'nothing much answered');
      } finally {
        conn.close();
      }
    });
  });

  it('answers an HPACK bomb with 431 and stores nothing of it', async () => {
    const conn = await rawH2(srv.httpsPort);
    try {
      // One 4000-byte entry in the table, then referred to 100 times: 400 kB decoded.
      const block = Buffer.concat([requestBlock('/pub/note.txt'), indexedField('x-bomb', 'b'.repeat(4000)),
        ...Array.from({ length: 100 }, () => firstDynamicEntry)]);
      await conn.send(frame(TYPE.HEADERS, FLAG.END_HEADERS | FLAG.END_STREAM, 1, block));
      const head = await waitFor(() => conn.frames.find((f) => f.type === TYPE.HEADERS && f.stream === 1), 5000, 'an answer');
      // ":status: 431" is a literal (431 is not in the static table).
      assert.ok(head.payload.includes(Buffer.from('431')), 'status 431');
    } finally {
      conn.close();
    }
  });

  it('cuts a peer that never opens its window after send_timeout', async () => {
    const conn = await rawH2(srv.httpsPort, { 4: 0 });
    try {
      const t = Date.now();
      await conn.send(frame(TYPE.HEADERS, FLAG.END_HEADERS | FLAG.END_STREAM, 1, requestBlock('/pub/big.bin')));
      await conn.closed;
      const waited = Date.now() - t;
      assert.ok(waited > 1500 && waited < 10000, `closed after ${waited} ms`);
    } finally {
      conn.close();
    }
  });

  it('closes an idle connection after idle_timeout with GOAWAY', async () => {
    const conn = await rawH2(srv.httpsPort);
    try {
      const t = Date.now();
      await conn.closed;
      const waited = Date.now() - t;
      assert.ok(waited > 1500 && waited < 10000, `closed after ${waited} ms`);
      assert.equal(conn.goaway, ERROR.NO_ERROR);
    } finally {
      conn.close();
    }
  });

  it('ends a head that never ends after header_timeout', async () => {
    const conn = await rawH2(srv.httpsPort);
    try {
      await conn.send(frame(TYPE.HEADERS, 0, 1, requestBlock('/')));
      const t = Date.now();
      await conn.closed;
      const waited = Date.now() - t;
      assert.ok(waited > 1500 && waited < 10000, `closed after ${waited} ms`);
    } finally {
      conn.close();
    }
  });
});

// An upload on an HTTP/2 session, its body begun with the head of the file's
// part; the caller writes the rest and ends it. `answer` resolves with the
// status and the text of the answer.
function openUpload(session, filename) {
  const boundary = 'b0undary';
  const stream = session.request({ ':method': 'POST', ':path': '/upload', 'content-type': `multipart/form-data; boundary=${boundary}` },
    { endStream: false });
  const answer = new Promise((resolve, reject) => {
    const chunks = [];
    stream.on('response', (h) => { stream.status = h[':status']; });
    stream.on('data', (c) => chunks.push(c));
    stream.on('end', () => resolve({ status: stream.status, text: Buffer.concat(chunks).toString() }));
    stream.on('error', reject);
  });
  stream.write(`--${boundary}\r\nContent-Disposition: form-data; name="file0"; filename="${filename}"\r\n\r\n`);
  return { stream, answer, boundary };
}

describe('connections their clients drop', () => {
  // A client that takes its answer and drops the connection at once, as a
  // page's prefetch or a monitoring probe does: the server closes its side
  // too and holds no descriptor for it. Each kind 64 times, 16 at a time.
  let srv;
  before(async () => { srv = await startServer({ files: FILES, conf: { http2: true } }); });
  after(async () => { await srv?.close(); });
  const descriptors = () => descriptorCount(srv.pid);

  function fetchAndDrop(kind) {
    return new Promise((resolve, reject) => {
      if (kind === 'HTTP/2') {
        const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, { servername: 'localhost', rejectUnauthorized: false });
        session.on('error', reject);
        const stream = session.request({ ':path': '/pub/note.txt' });
        let status = 0;
        stream.on('response', (head) => (status = head[':status']));
        stream.resume();
        stream.on('end', () => { session.destroy(); resolve(status); });
        stream.on('error', reject);
        return;
      }
      h1tls.send(srv, { path: '/pub/note.txt', headers: { connection: 'close' } }).then((res) => resolve(res.status), reject);
    });
  }

  for (const kind of ['HTTP/2', 'HTTP/1.1 over TLS']) {
    it(`over ${kind}: every descriptor comes back`, async () => {
      const before = descriptors();
      for (let round = 0; round < 4; round++) {
        const statuses = await Promise.all(Array.from({ length: 16 }, () => fetchAndDrop(kind)));
        assert.deepEqual(statuses, Array(16).fill(200));
      }
      await waitFor(() => descriptors() <= before, 5000, `the server's descriptors back at ${before}`, { seen: descriptors });
    });
  }
});

describe('a connection that lives long', () => {
  it('outlives the handshake time limit: only its own limits end it', async () => {
    const srv = await startServer({ files: FILES, conf: { http2: true, tls_handshake_timeout: 1 } });
    const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, { rejectUnauthorized: false, servername: 'localhost' });
    try {
      const ask = () => new Promise((resolve, reject) => {
        const s = session.request({ ':path': '/pub/note.txt' });
        s.on('response', (h) => resolve(h[':status']));
        s.on('error', reject);
        s.resume();
      });
      assert.equal(await ask(), 200);
      // Past the handshake's limit, with the connection waiting for bytes.
      await new Promise((resolve) => setTimeout(resolve, 2000));
      assert.equal(session.closed || session.destroyed, false, 'the connection is still open');
      assert.equal(await ask(), 200);
    } finally {
      session.destroy();
      await srv.close();
    }
  });

  it('wakes from a quiet spell (its buffers given back) for many streams at once, and still gets GOAWAY', async () => {
    // A tick of 250 ms: a connection without streams for that long waits
    // for its next bytes without buffers.
    const srv = await startServer({ files: FILES, conf: { http2: true, header_timeout: 1 } });
    const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, { rejectUnauthorized: false, servername: 'localhost' });
    try {
      const goaway = new Promise((resolve) => session.on('goaway', (code) => resolve(code)));
      const ask = () => new Promise((resolve, reject) => {
        const s = session.request({ ':path': '/pub/note.txt' });
        const chunks = [];
        s.on('response', (h) => { s.status = h[':status']; });
        s.on('data', (c) => chunks.push(c));
        s.on('end', () => resolve({ status: s.status, text: Buffer.concat(chunks).toString() }));
        s.on('error', reject);
      });
      const first = await ask();
      assert.equal(first.status, 200);
      for (let spell = 0; spell < 2; spell++) {
        await new Promise((resolve) => setTimeout(resolve, 800));
        const answers = await Promise.all(Array.from({ length: 20 }, ask));
        for (const a of answers) assert.deepEqual(a, first);
      }
      await new Promise((resolve) => setTimeout(resolve, 800));
      srv.child.kill('SIGTERM');
      assert.equal(await goaway, ERROR.NO_ERROR);
      assert.equal((await srv.exited).code, 0);
    } finally {
      session.destroy();
      await srv.close();
    }
  });
});

describe('the connection budget and shutdown', () => {
  it('counts HTTP/2 connections: an idle one makes room for a newcomer', async () => {
    const srv = await startServer({ files: FILES, conf: { http2: true, max_connections: 2 } });
    try {
      const first = await rawH2(srv.httpsPort);
      const second = await rawH2(srv.httpsPort);
      await waitFor(() => first.frames.length && second.frames.length, 5000, 'both connections set up');
      const res = await request(srv.httpPort, { path: '/pub/note.txt', headers: { Host: 'localhost' } });
      assert.equal(res.status, 200);
      await first.closed;  // the one idle longest was evicted
      assert.equal(second.socket.destroyed, false);
      second.close();
    } finally {
      await srv.close();
    }
  });

  it('sends GOAWAY on shutdown and lets a stream in flight finish', async () => {
    const srv = await startServer({ files: FILES, conf: { http2: true } });
    try {
      const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, { rejectUnauthorized: false, servername: 'localhost' });
      const goaway = new Promise((resolve) => session.on('goaway', (code) => resolve(code)));
      const { stream, answer, boundary } = openUpload(session, 'late.txt');
      // A later stream's answer means the server has taken the upload's head.
      await new Promise((resolve, reject) => {
        const later = session.request({ ':path': '/pub/note.txt' });
        later.on('error', reject);
        later.on('end', resolve);
        later.resume();
      });
      srv.child.kill('SIGTERM');
      assert.equal(await goaway, ERROR.NO_ERROR);
      stream.end(`late bytes\r\n--${boundary}--\r\n`);
      const res = await answer;
      assert.equal(res.status, 200, res.text);
      assert.match(res.text, /late\.txt/);
      session.destroy();
      assert.equal((await srv.exited).code, 0);
    } finally {
      await srv.close();
    }
  });
});

describe('a large upload over HTTP/2', () => {
  it('streams 400 MiB to disk with flow control, the server staying under 64 MiB resident', async () => {
    const srv = await startServer({ files: FILES, conf: { http2: true } });
    try {
      const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, { rejectUnauthorized: false, servername: 'localhost' });
      session.on('error', () => {});
      const { stream, answer, boundary } = openUpload(session, 'large.bin');
      const chunk = Buffer.alloc(1024 * 1024, 'L');
      for (let i = 0; i < 400; i++) {
        if (!stream.write(chunk)) await new Promise((resolve) => stream.once('drain', resolve));
      }
      stream.end(`\r\n--${boundary}--\r\n`);
      const res = await answer;
      session.close();
      assert.equal(res.status, 200, res.text);
      const stored = JSON.parse(res.text).path;
      assert.equal(fs.statSync(`${srv.wd}/${stored}`).size, 400 * 1024 * 1024);
      const peak = peakResidentKiB(srv.pid);
      if (!srv.sanitized()) assert.ok(peak < 64 * 1024, `peak resident memory ${peak} kB`);
    } finally {
      await srv.close();
    }
  });
});
