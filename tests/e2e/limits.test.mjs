// A server on the open internet: time limits of HTTP connections, the
// connection budget, and the WebSocket close against peers that misbehave.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import { startServer, freePort, sleep } from './lib/server.mjs';
import { request, parseResponse } from './lib/client.mjs';
import { openConnections } from './lib/metrics.mjs';
import { tcpConnection } from './lib/proc.mjs';
import { waitFor } from './lib/wait.mjs';
import { openRaw, within } from './lib/raw.mjs';

const SITE = { 'pub/favicon.ico': 'i' };
const BIG_SIZE = 48 * 1024 * 1024;

/** A raw TCP connection to the loopback address, or with `overTls` a TLS one (see openRaw). */
const open = (port, overTls = false) => openRaw(port, { overTls });

const BOUNDARY = 'l1mits';

function uploadBody(bytes) {
  return Buffer.concat([
    Buffer.from(`--${BOUNDARY}\r\nContent-Disposition: form-data; name="file0"; filename="slow.bin"\r\n\r\n`),
    bytes,
    Buffer.from(`\r\n--${BOUNDARY}--\r\n`),
  ]);
}

function postHead(path, length, extra = '') {
  return `POST ${path} HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=${BOUNDARY}\r\n` +
    `Content-Length: ${length}\r\n${extra}\r\n`;
}

describe('time limits of a connection', () => {
  let srv;
  before(async () => {
    srv = await startServer({
      conf: { header_timeout: 2, idle_timeout: 1, body_timeout: 1, send_timeout: 1, tls_handshake_timeout: 1 },
      files: { ...SITE, 'pub/big.bin': Buffer.alloc(BIG_SIZE, 7) },
    });
  });
  after(async () => { await srv?.close(); });

  it('closes a connection whose head trickles in past header_timeout', async () => {
    const c = await open(srv.httpPort);
    c.sock.write('GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n');
    let sent = 0;
    // One header line every half second would go on for 20 s.
    for (let i = 0; i < 40 && !c.isClosed(); i++) {
      await sleep(500);
      if (!c.isClosed()) { c.sock.write(`X-Slow-${i}: ${i}\r\n`); sent++; }
    }
    assert.ok(c.isClosed(), 'closed while header lines kept arriving');
    assert.ok(sent >= 2 && sent < 20, `header lines sent before the close: ${sent}`);
    assert.equal(c.data().length, 0, 'no answer to a head that never ended');
  });

  for (const [name, port, overTls] of [['HTTP', 'httpPort', false], ['HTTPS', 'httpsPort', true]]) {
    it(`closes a kept-alive connection after idle_timeout (${name})`, async () => {
      const c = await open(srv[port], overTls);
      c.sock.write('GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n');
      const answer = await c.waitForData((d) => parseResponse(d)?.body.length === 1, 5000, 'the answer');
      assert.equal(parseResponse(answer).status, 200);
      assert.notEqual(parseResponse(answer).headers.connection, 'close');
      await within(c.closed, 6000, 'the idle connection closed');
    });
  }

  // Answers on one connection, counted by their status lines.
  const ask = 'GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n';
  const answers = (n) => (d) => d.toString('latin1').split('HTTP/1.1 200').length - 1 === n;

  // After its first answer a connection waits without a buffer; after later
  // ones it keeps a read pending for a short while first. The next head
  // begins at once or half of idle_timeout later, after one answer or two.
  const nextHeads = [['at once, after one answer', 1, 0], ['at once, after two answers', 2, 0],
    ['half of idle_timeout later, after two answers', 2, 500]];
  for (const [when, asked, pause] of nextHeads) {
    it(`gives the next head on a kept-alive connection header_timeout from its first byte, not idle_timeout (${when})`, async () => {
      const c = await open(srv.httpPort);
      for (let i = 1; i <= asked; i++) {
        c.sock.write(ask);
        await c.waitForData(answers(i), 5000, `answer ${i}`);
      }
      if (pause) await sleep(pause);
      const begun = Date.now();
      c.sock.write('GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n');
      for (let i = 0; i < 40 && !c.isClosed(); i++) {
        await sleep(250);
        if (!c.isClosed()) c.sock.write(`X-Slow-${i}: ${i}\r\n`);
      }
      assert.ok(c.isClosed(), 'closed while header lines kept arriving');
      const lasted = Date.now() - begun;
      // header_timeout is 2 s; the idle wait's 1 s must not cut the head short.
      assert.ok(lasted >= 1500 && lasted < 10000, `the head was cut after ${lasted} ms`);
      assert.ok(answers(asked)(c.data()), 'only the requests before the slow head were answered');
    });
  }

  for (const [name, port, overTls] of [['HTTP', 'httpPort', false], ['HTTPS', 'httpsPort', true]]) {
    it(`answers a kept-alive connection that idled a while, and closes it idle_timeout after its last answer (${name})`, async () => {
      const c = await open(srv[port], overTls);
      for (let i = 1; i <= 2; i++) {
        c.sock.write(ask);
        await c.waitForData(answers(i), 5000, `answer ${i}`);
      }
      // Long past the short while after an answer in which the connection
      // keeps its read pending, well within idle_timeout (1 s).
      await sleep(400);
      c.sock.write(ask);
      await c.waitForData(answers(3), 5000, 'the third answer');
      const answered = Date.now();
      await within(c.closed, 6000, 'the idle connection closed');
      const idled = Date.now() - answered;
      assert.ok(idled >= 900, `closed ${idled} ms after the last answer, before idle_timeout`);
    });
  }

  const silent = [['HTTP, no request', 'httpPort'], ['HTTPS, no TLS handshake', 'httpsPort']];
  for (const [name, port] of silent) {
    it(`closes a silent new connection (${name})`, async () => {
      const c = await open(srv[port]);
      await within(c.closed, 8000, 'the silent connection closed');
      assert.equal(c.data().length, 0);
    });
  }

  // A body to a route that streams it (the upload) and to one that reads it whole first.
  const bodies = [['/upload', 200], ['/no-such-route', 410]];
  for (const [path, status] of bodies) {
    it(`${path}: closes a stalled body, answers a slow one that keeps moving`, async () => {
      const payload = crypto.randomBytes(24 * 1024);
      const body = uploadBody(payload);

      const stalled = await open(srv.httpPort);
      stalled.sock.write(postHead(path, body.length));
      stalled.sock.write(body.subarray(0, 1000));
      await within(stalled.closed, 6000, 'the stalled body closed');
      assert.equal(parseResponse(stalled.data()), null, 'no answer to a stalled body');

      // 12 pieces, one every 0.3 s: several times body_timeout and header_timeout in all.
      const moving = await open(srv.httpPort);
      moving.sock.write(postHead(path, body.length, 'Connection: close\r\n'));
      const pieces = 12;
      const size = Math.ceil(body.length / pieces);
      for (let i = 0; i < pieces; i++) {
        await sleep(300);
        assert.ok(!moving.isClosed(), `cut after ${i} of ${pieces} pieces`);
        moving.sock.write(body.subarray(i * size, (i + 1) * size));
      }
      const answer = await moving.waitForData((d) => parseResponse(d) !== null, 5000, 'the answer');
      assert.equal(parseResponse(answer).status, status, answer.toString().slice(0, 300));
      moving.sock.destroy();
    });
  }

  it('closes a connection whose client stops reading a large response after send_timeout', async () => {
    const c = await open(srv.httpPort);
    c.sock.write('GET /pub/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n');
    await c.waitForData((d) => parseResponse(d) !== null, 5000, 'the response head');
    c.sock.pause();
    const port = c.sock.localPort;
    // The server cannot send: the response fills the kernel's buffers at both
    // ends. send_timeout later it gives up: its end closes with bytes of the
    // response still unsent, while the client has not read what it holds.
    // (Watched as one state: on a loaded machine send_timeout can pass
    // before a stall is seen to last.)
    const ends = () => ({ client: tcpConnection(port, srv.httpPort), server: tcpConnection(srv.httpPort, port) });
    await waitFor(() => {
      const { client, server } = ends();
      return client?.receiveQueue > 0 && server && server.state !== 'ESTABLISHED' && server.sendQueue > 0;
    }, 15000, 'the server to close the stalled connection with bytes unsent', { seen: ends });
    c.sock.resume();
    await within(c.closed, 10000, 'the stalled response closed');
    const res = parseResponse(c.data());
    assert.equal(res.status, 200);
    assert.equal(Number(res.headers['content-length']), BIG_SIZE);
    assert.ok(res.body.length < BIG_SIZE, `cut off: ${res.body.length} of ${BIG_SIZE} bytes`);
  });
});

describe('connection budget', () => {
  let srv;
  let statusPort;
  before(async () => {
    statusPort = await freePort();
    srv = await startServer({ conf: { max_connections: 8, status_listen: `127.0.0.1:${statusPort}` }, files: SITE });
  });
  after(async () => { await srv?.close(); });

  async function answered() {
    const res = await request(srv.httpPort, { path: '/favicon.ico' });
    return res.status;
  }

  /** Until the server counts `n` open connections (the status page's figure). */
  function untilOpen(n, what) {
    return waitFor(async () => (await openConnections(statusPort)) === n, 5000, `${n} open connections: ${what}`,
      { seen: () => openConnections(statusPort) });
  }

  it('makes room for a new client by closing the connection that waited longest', async () => {
    const waiting = [];
    const ports = [];
    for (let i = 0; i < 8; i++) {
      ports.push(i % 2 ? srv.httpsPort : srv.httpPort);
      waiting.push(await open(ports[i]));
      // Taken in before the next one comes: the order of their waiting is this order.
      await untilOpen(i + 1, `connection ${i} taken in`);
    }
    // A kept-alive connection idle between requests counts as waiting too.
    waiting[0].sock.write('GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n');
    await waiting[0].waitForData((d) => parseResponse(d) !== null, 5000, 'the first answer');
    try {
      assert.equal(await answered(), 200);
      await within(waiting[1].closed, 3000, 'the longest-waiting connection closed');
      // The closed one and the answered one are gone from the server's count...
      await untilOpen(7, 'the seven that stay');
      // ...and the others were not closed (no end of stream has reached them).
      for (const i of [0, 2, 7]) {
        assert.ok(!waiting[i].isClosed(), `connection ${i} stays`);
        assert.equal(tcpConnection(waiting[i].sock.localPort, ports[i])?.state, 'ESTABLISHED', `connection ${i} stays`);
      }
    } finally {
      for (const c of waiting) c.sock.destroy();
    }
  });

  it('refuses a new connection at once while every connection is busy with a request', async () => {
    await untilOpen(0, "the previous test's connections gone");
    const busy = [];
    try {
      // Requests whose head is in (answered 100 Continue) and whose body is still to come;
      // not uploads, whose temporary files would hold places of their own.
      for (let i = 0; i < 8; i++) {
        const c = await open(srv.httpPort);
        busy.push(c);
        c.sock.write(postHead('/whisperLogin', 100000, 'Expect: 100-continue\r\n'));
        await c.waitForData((d) => d.includes('100 Continue'), 5000, '100 Continue');
      }
      const refused = await open(srv.httpPort);
      refused.sock.write('GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n');
      await within(refused.closed, 3000, 'the refused connection closed');
      assert.equal(refused.data().length, 0, 'no answer to a refused connection');

      busy.at(-1).sock.destroy();
      await untilOpen(7, 'a place freed by the connection that ended');
      assert.equal(await answered(), 200, 'answered once a place is free');
    } finally {
      for (const c of busy) c.sock.destroy();
    }
  });
});

/** A WebSocket client on a raw socket, which answers nothing unless told to. */
async function rawSocket(port) {
  const c = await open(port);
  const key = crypto.randomBytes(16).toString('base64');
  c.sock.write(`GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  await c.waitForData((d) => d.includes('\r\n\r\n'), 5000, 'the upgrade answer');
  assert.match(c.data().toString('latin1'), /^HTTP\/1\.1 101 /);
  return c;
}

/** A masked close frame as a browser sends it. */
function closeFrame(code, reason = '') {
  const payload = Buffer.concat([Buffer.from([code >> 8, code & 0xff]), Buffer.from(reason)]);
  const mask = crypto.randomBytes(4);
  const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([Buffer.from([0x88, 0x80 | payload.length]), mask, masked]);
}

describe('WebSocket close', () => {
  const drops = [[1000, '', 'websocket: close 1000 (normal)'], [3000, 'bye', 'websocket: close 3000: bye']];
  for (const [code, reason, text] of drops) {
    it(`a close ${code} followed at once by the end of the connection leaves its line`, async () => {
      const srv = await startServer({ files: SITE });
      try {
        const c = await rawSocket(srv.httpPort);
        const since = srv.mark();
        c.sock.end(closeFrame(code, reason));
        c.sock.destroy();
        await srv.waitForLog(new RegExp(`^---------------ERR ${text.replace(/[()]/g, '\\$&')}$`), 5000, since);
      } finally {
        await srv.close();
      }
    });
  }

  it('Ctrl+C with a silent browser connected: close frame sent, the server ends well within 10 s', async () => {
    const srv = await startServer({ files: SITE });
    try {
      const c = await rawSocket(srv.httpPort);
      // The hub knows the browser once its first message (a tick at the
      // latest) has come; the upgrade answer goes out before that.
      const head = c.data().indexOf('\r\n\r\n') + 4;
      await c.waitForData((d) => d.length > head, 5000, 'a first message from the hub');
      const started = Date.now();
      const code = await srv.stop(9000);
      assert.equal(code, 0);
      assert.ok(Date.now() - started < 9000);
      await c.waitForData((d) => d.includes(Buffer.from([0x88, 0x02, 0x03, 0xe8])), 2000, 'the normal close frame');
      const msgs = srv.messages();
      assert.ok(msgs.includes('Service shut down gracefully'), msgs.join('\n'));
      c.sock.destroy();
    } finally {
      await srv.close();
    }
  });
});
