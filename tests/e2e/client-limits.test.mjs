// One client cannot hold the server: what a client (its address) may hold
// at once, the descriptor budget under a lowered open-file limit, the
// minimum transfer rate, the bound of bodies read whole, and silent
// WebSocket clients. Clients come from distinct loopback addresses:
// 127.0.0.2 is the greedy one, 127.0.0.3 (or 127.0.0.1) the other.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http2 from 'node:http2';

import { startServer, freePort } from './lib/server.mjs';
import { request } from './lib/client.mjs';
import { h3Open, h3Request } from './lib/h3.mjs';
import { scrape } from './lib/metrics.mjs';
import { descriptorCount } from './lib/proc.mjs';
import { openRaw, within } from './lib/raw.mjs';
import { waitFor } from './lib/wait.mjs';
import { openSocket } from './lib/ws.mjs';

const GREEDY = '127.0.0.2';
const OTHER = '127.0.0.3';
const BIG_SIZE = 32 * 1024 * 1024;
const SITE = { 'pub/favicon.ico': 'i' };

/** A raw TCP connection from `from` (see openRaw). */
const open = (port, from = GREEDY) => openRaw(port, { from });

const upgradeHead = () => 'GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
  `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`;

/** A WebSocket upgrade on a raw socket that answers nothing, not even pings; resolves with the status line. */
async function silentSocket(port, from = GREEDY) {
  const c = await open(port, from);
  c.sock.write(upgradeHead());
  await c.until((t) => t.includes('\r\n\r\n'), 'the upgrade answer');
  return { c, status: Number(/^HTTP\/1\.1 (\d+)/.exec(c.text())?.[1]) };
}

/** The budget's count of descriptors (the status page). */
async function descriptors(statusPort) {
  return (await scrape(statusPort)).ostrivo_budget_descriptors;
}

function untilDescriptors(statusPort, test, what) {
  return waitFor(async () => test(await descriptors(statusPort)), 5000, what, { seen: () => descriptors(statusPort) });
}

const statusOf = (text) => Number(/^HTTP\/1\.1 (\d+)/.exec(text)?.[1]);

describe('what one client may hold', () => {
  let srv;
  let statusPort;
  before(async () => {
    statusPort = await freePort();
    srv = await startServer({
      conf: {
        status_listen: `127.0.0.1:${statusPort}`, http2: true,
        client_max_connections: 4, client_max_websockets: 2, client_max_file_streams: 1,
      },
      files: { ...SITE, 'pub/big.bin': Buffer.alloc(BIG_SIZE, 7) },
    });
  });
  after(async () => { await srv?.close(); });

  it("a client at its connection limit makes room with its own waiting connection, or is refused; others are not", async () => {
    const mine = [];
    try {
      for (let i = 0; i < 4; i++) {
        mine.push(await open(srv.httpPort));
        await untilDescriptors(statusPort, (n) => n === i + 1, `connection ${i} counted`);
      }
      const fifth = await open(srv.httpPort);
      mine.push(fifth);
      await within(mine[0].closed, 3000, "the client's longest-waiting connection closed");
      for (const c of mine.slice(1)) assert.ok(!c.isClosed(), 'the others stay');
      // All four busy with a request whose body is still to come: the next is refused.
      for (const c of mine.slice(1)) {
        c.sock.write('POST /nothing HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n');
        await c.until((t) => t.includes('100 Continue'), '100 Continue');
      }
      const refused = await open(srv.httpPort);
      refused.sock.write('GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n');
      await within(refused.closed, 3000, 'the refused connection closed');
      assert.equal(refused.text(), '', 'no answer to a refused connection');
      const other = await open(srv.httpPort, OTHER);
      other.sock.write('GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n');
      await other.until((t) => statusOf(t) === 200, "the other client's answer");
      other.sock.destroy();
    } finally {
      for (const c of mine) c.sock.destroy();
    }
    await untilDescriptors(statusPort, (n) => n === 0, 'every place given back');
  });

  it('a client at its limit of WebSocket clients gets 503; another client does not', async () => {
    const held = [];
    try {
      for (let i = 0; i < 2; i++) {
        const s = await silentSocket(srv.httpPort);
        held.push(s.c);
        assert.equal(s.status, 101);
      }
      const third = await silentSocket(srv.httpPort);
      held.push(third.c);
      assert.equal(third.status, 503);
      assert.match(third.c.text(), /\r\nRetry-After: \d+\r\n/i);
      const other = await silentSocket(srv.httpPort, OTHER);
      held.push(other.c);
      assert.equal(other.status, 101);
      // WebSocket clients count in the budget after the hand-over.
      await untilDescriptors(statusPort, (n) => n === 3, 'three WebSocket clients counted');
    } finally {
      for (const c of held) c.sock.destroy();
    }
    await untilDescriptors(statusPort, (n) => n === 0, 'every place given back');
  });

  it('a client at its limit of answers holding a file gets 503, over HTTP/1.1 and over HTTP/2 with a closed window', async () => {
    const held = [];
    try {
      // A reader that reads nothing keeps its answer's file open.
      const reader = await open(srv.httpPort);
      held.push(reader);
      reader.sock.pause();
      reader.sock.write('GET /pub/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n');
      await untilDescriptors(statusPort, (n) => n === 2, 'the connection and its file counted');
      const second = await open(srv.httpPort);
      held.push(second);
      second.sock.write('GET /pub/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n');
      await second.until((t) => statusOf(t) === 503, 'a 503 for the second file');
      const other = await open(srv.httpPort, OTHER);
      held.push(other);
      other.sock.write('HEAD /pub/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n');
      await other.until((t) => statusOf(t) === 200, "the other client's answer");
      reader.sock.destroy();
      await untilDescriptors(statusPort, (n) => n === 2, 'the file given back with its connection');

      // HTTP/2: a window of 0 holds every stream's answer.
      const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, {
        rejectUnauthorized: false, servername: 'localhost', localAddress: GREEDY, settings: { initialWindowSize: 0 },
      });
      try {
        const statuses = await Promise.all([0, 1, 2].map(() => new Promise((resolve, reject) => {
          const req = session.request({ ':path': '/pub/big.bin' });
          req.on('response', (head) => resolve(head[':status']));
          req.on('error', reject);
        })));
        assert.deepEqual(statuses.sort(), [200, 503, 503]);
      } finally {
        session.destroy();
      }
    } finally {
      for (const c of held) c.sock.destroy();
    }
    await untilDescriptors(statusPort, (n) => n === 0, 'every place given back');
  });
});

describe('a stream of events per client', () => {
  let srv;
  before(async () => {
    srv = await startServer({
      conf: { live_preview: true, client_max_event_streams: 1 },
      files: {
        'shop/corp_en.txt': 'Shop', 'shop/favicon.ico': 'ico',
        'shop/5/title_en.txt': 'Widget en', 'shop/5/0/en.txt': 'A widget.',
      },
    });
  });
  after(async () => { await srv?.close(); });

  it('a client at its limit of event streams gets 503; another client does not', async () => {
    // A stream for a page as rendered stays open until the page changes.
    assert.equal((await request(srv.httpPort, { path: '/page/en/5', headers: { Host: 'shop' } })).status, 200);
    const head = 'GET /_preview?path=%2Fpage%2Fen%2F5 HTTP/1.1\r\nHost: shop\r\nAccept: text/event-stream\r\n\r\n';
    const held = [];
    const stream = async (from) => {
      const c = await open(srv.httpPort, from);
      held.push(c);
      c.sock.write(head);
      await c.until((t) => t.includes('\r\n\r\n'), 'the answer head');
      if (statusOf(c.text()) === 200) await c.until((t) => t.includes('retry: '), 'the stream open');
      return c;
    };
    try {
      const first = await stream(GREEDY);
      assert.equal(statusOf(first.text()), 200, "the client's first stream");
      const second = await stream(GREEDY);
      assert.equal(statusOf(second.text()), 503, 'the second stream of the client');
      assert.match(second.text(), /\r\nRetry-After: \d+\r\n/i);
      const other = await stream(OTHER);
      assert.equal(statusOf(other.text()), 200, "another client's stream");
      assert.ok(!first.isClosed() && !first.text().includes('event: change'), 'the first stream stays');
    } finally {
      for (const c of held) c.sock.destroy();
    }
  });
});

describe('the descriptor budget under a lowered open-file limit', () => {
  // 256 open files: the budget is what the loops and the reserve for the
  // database leave, about 170 descriptors with two loops; the server says it.
  const OPEN_FILES = 256;
  let BUDGET;
  let srv;
  let statusPort;
  before(async () => {
    statusPort = await freePort();
    srv = await startServer({
      openFiles: OPEN_FILES,
      conf: {
        status_listen: `127.0.0.1:${statusPort}`, http2: true, net_threads: 2,
        // Above the budget: what makes room is the budget's own rule.
        client_max_connections: 1000, client_max_file_streams: 32,
      },
      files: { ...SITE, 'pub/big.bin': Buffer.alloc(4 * 1024 * 1024, 7) },
    });
    BUDGET = Number(/connection budget: (\d+) descriptors \(open-file limit 256\)/.exec(srv.lines.join('\n'))?.[1]);
    assert.ok(BUDGET > 100 && BUDGET < OPEN_FILES - 64, `the budget under the lowered limit: ${BUDGET}`);
  });
  after(async () => { await srv?.close(); });

  const serverDescriptors = () => descriptorCount(srv.child.pid);

  it('silent WebSocket clients and idle connections from one client past the budget: the other client is answered throughout', async () => {
    const opening = [];
    const flood = [];
    let most = 0;
    let mostServer = 0;
    try {
      // More than the budget holds, 300 in all: half from many addresses,
      // idle connections and silent WebSocket clients, half silent WebSocket
      // clients of one address.
      for (let i = 0; i < 150; i++) {
        const from = `127.0.2.${1 + (i % 100)}`;
        opening.push(i % 2 ? silentSocket(srv.httpPort, from).then((s) => s.c) : open(srv.httpPort, from));
      }
      for (let i = 0; i < 150; i++) opening.push(silentSocket(srv.httpPort, GREEDY).then((s) => s.c));
      for (const c of await Promise.allSettled(opening)) if (c.status === 'fulfilled') flood.push(c.value);
      for (let i = 0; i < 20; i++) {
        const res = await request(srv.httpPort, { path: '/favicon.ico' });
        assert.equal(res.status, 200, `answer ${i} to the other client`);
        most = Math.max(most, await descriptors(statusPort));
        mostServer = Math.max(mostServer, serverDescriptors());
      }
      assert.ok(most <= BUDGET, `the budget holds: ${most} descriptors counted`);
      assert.ok(mostServer < OPEN_FILES, `the server's descriptors stay under its limit: ${mostServer}`);
    } finally {
      for (const c of flood) c.sock.destroy();
    }
    assert.ok(!srv.lines.some((l) => /Too many open files/.test(l)), 'no descriptor ran out');
  });

  it('busy connections of one client that fill the budget give way to another client', async () => {
    const busy = [];
    try {
      // Requests whose body is still to come: busy, not waiting.
      const opening = [];
      for (let i = 0; i < 250; i++) {
        opening.push(open(srv.httpPort).then(async (c) => {
          busy.push(c);
          c.sock.write('POST /nothing HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n');
          await c.until((t) => t.includes('100 Continue'), '100 Continue');
        }));
      }
      // (One that the budget let go of while its head was on the way may
      // have been answered 100 Continue just before it closed.)
      const taken = (await Promise.allSettled(opening)).filter((r) => r.status === 'fulfilled').length;
      assert.ok(taken >= BUDGET / 2, `the greedy client holds ${taken} busy connections`);
      assert.ok(await descriptors(statusPort) <= BUDGET, 'within the budget');
      for (let i = 0; i < 10; i++) {
        const res = await request(srv.httpPort, { path: '/favicon.ico' });
        assert.equal(res.status, 200, `answer ${i} to the other client`);
      }
      assert.ok(await descriptors(statusPort) <= BUDGET);
    } finally {
      for (const c of busy) c.sock.destroy();
    }
  });

  it('HTTP/2 streams held by a closed window, from one client: the other client is answered', async () => {
    const sessions = [];
    let statuses = [];
    try {
      for (let s = 0; s < 4; s++) {
        const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, {
          rejectUnauthorized: false, servername: 'localhost', localAddress: GREEDY, settings: { initialWindowSize: 0 },
        });
        session.on('error', () => {});
        sessions.push(session);
        for (let i = 0; i < 50; i++) {
          statuses.push(new Promise((resolve) => {
            const req = session.request({ ':path': '/pub/big.bin' });
            req.on('response', (head) => resolve(head[':status']));
            req.on('error', () => resolve('reset'));
          }));
        }
      }
      statuses = await Promise.all(statuses);
      assert.equal(statuses.filter((s) => s === 200).length, 32, 'as many answers hold a file as the client may hold');
      const res = await request(srv.httpPort, { path: '/favicon.ico' });
      assert.equal(res.status, 200);
      assert.ok(await descriptors(statusPort) <= BUDGET);
    } finally {
      for (const s of sessions) s.destroy();
    }
  });
});

describe('the minimum transfer rate', () => {
  // 20,000 bytes a second over windows of 1 s: a trickle is cut within a few seconds.
  let srv;
  before(async () => {
    srv = await startServer({
      conf: { min_transfer_rate: 20000, min_transfer_window: 1, http2: true },
      files: { ...SITE, 'pub/big.bin': Buffer.alloc(BIG_SIZE, 7), 'upload/': '' },
    });
  });
  after(async () => { await srv?.close(); });

  /** Sends `total` bytes of `head`'s body, `piece` bytes every `everyMs`, until the connection answers. */
  function trickle(c, head, total, piece, everyMs) {
    c.sock.write(head);
    let sent = 0;
    const timer = setInterval(() => {
      if (c.isClosed() || sent >= total) return clearInterval(timer);
      c.sock.write(Buffer.alloc(Math.min(piece, total - sent), 'a'));
      sent += piece;
    }, everyMs);
    c.closed.then(() => clearInterval(timer));
    return timer;
  }

  for (const [name, target, extra] of [
    ['a body read whole', '/nothing', ''],
    ['an upload', '/upload', 'Content-Type: multipart/form-data; boundary=XyZ\r\n'],
  ]) {
    it(`${name} that trickles is answered 408 and its connection closed`, async () => {
      const c = await open(srv.httpPort);
      const timer = trickle(c, `POST ${target} HTTP/1.1\r\nHost: localhost\r\n${extra}Content-Length: 100000\r\n\r\n`, 100000, 10, 100);
      try {
        await c.until((t) => statusOf(t) === 408, 'a 408', 15000);
        await within(c.closed, 5000, 'the connection closed');
      } finally {
        clearInterval(timer);
        c.sock.destroy();
      }
    });
  }

  it('over HTTP/2 a body that trickles is answered 408 on its stream, and the connection serves on', async () => {
    const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, { rejectUnauthorized: false, servername: 'localhost' });
    let timer;
    try {
      const status = await new Promise((resolve, reject) => {
        const req = session.request({ ':method': 'POST', ':path': '/nothing', 'content-length': '100000' });
        req.on('response', (head) => resolve(head[':status']));
        req.on('error', reject);
        timer = setInterval(() => req.write(Buffer.alloc(10, 'a')), 100);
      });
      assert.equal(status, 408);
      const next = await new Promise((resolve, reject) => {
        const req = session.request({ ':path': '/favicon.ico' });
        req.on('response', (head) => resolve(head[':status']));
        req.on('error', reject);
        req.end();
      });
      assert.equal(next, 200, 'the same connection answers the next request');
    } finally {
      clearInterval(timer);
      session.destroy();
    }
  });

  it('an upload that keeps the rate goes through', async () => {
    const content = Buffer.alloc(200000, 'u');
    const body = Buffer.concat([
      Buffer.from('--XyZ\r\nContent-Disposition: form-data; name="file0"; filename="steady.bin"\r\n\r\n'),
      content, Buffer.from('\r\n--XyZ--\r\n')]);
    const c = await open(srv.httpPort);
    c.sock.write(`POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: ${body.length}\r\n\r\n`);
    // 100,000 bytes a second, five times the minimum, for two seconds.
    for (let at = 0; at < body.length; at += 10000) {
      c.sock.write(body.subarray(at, at + 10000));
      await new Promise((r) => setTimeout(r, 100));
    }
    try {
      const text = await c.until((t) => statusOf(t) === 200 && t.includes('"ret"'), 'the upload answered', 15000);
      const stored = /"path":"(upload\/[0-9a-f]{64}\/steady\.bin)"/.exec(text)?.[1];
      assert.ok(stored, text);
      assert.equal(fs.statSync(`${srv.wd}/${stored}`).size, content.length);
    } finally {
      c.sock.destroy();
    }
  });

});

describe('the minimum transfer rate over HTTP/3, as over HTTP/2', () => {
  // As above: 20,000 bytes a second over windows of 1 s; the access log
  // shows the two protocols' lines side by side.
  let srv;
  before(async () => {
    srv = await startServer({
      conf: { min_transfer_rate: 20000, min_transfer_window: 1, http2: true, http3: true, access_log: 'access.log' },
      files: SITE,
    });
  });
  after(async () => { await srv?.close(); });

  /** A POST whose body trickles (10 bytes every 100 ms) until answered; resolves with the answer and the next request's status. */
  const TRICKLE = {
    async h2(target) {
      const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, { rejectUnauthorized: false, servername: 'localhost' });
      let timer;
      try {
        const answer = await new Promise((resolve, reject) => {
          const req = session.request({ ':method': 'POST', ':path': target, 'content-length': '100000' });
          let status;
          const chunks = [];
          req.on('response', (head) => { status = head[':status']; });
          req.on('data', (c) => chunks.push(c));
          req.on('end', () => resolve({ status, text: Buffer.concat(chunks).toString() }));
          req.on('error', reject);
          timer = setInterval(() => req.write(Buffer.alloc(10, 'a')), 100);
        });
        clearInterval(timer);
        const next = await new Promise((resolve, reject) => {
          const req = session.request({ ':path': '/favicon.ico' });
          req.on('response', (head) => resolve(head[':status']));
          req.on('error', reject);
          req.end();
        });
        return { ...answer, next };
      } finally {
        clearInterval(timer);
        session.destroy();
      }
    },
    async h3(target) {
      const up = h3Open(srv.httpsPort, { method: 'POST', path: target, headers: { 'content-length': '100000' }, open: true, timeoutMs: 20000 });
      let answered = false;
      up.answer.then(() => { answered = true; }, () => { answered = true; });
      const timer = setInterval(() => { if (!answered) up.write(Buffer.alloc(10, 'a')); }, 100);
      try {
        const answer = await up.answer;
        // The same connection (the client keeps one per host and port) answers the next request.
        const next = await h3Request(srv.httpsPort, { path: '/favicon.ico' });
        return { status: answer.status, text: answer.text, next: next.status };
      } finally {
        clearInterval(timer);
        up.cancel();
      }
    },
  };

  it('a body that trickles is answered 408 on its stream over both, the connection serves on, and the log lines agree', async () => {
    const got = {};
    for (const protocol of ['h2', 'h3']) got[protocol] = await TRICKLE[protocol](`/nothing?via=${protocol}`);
    for (const protocol of ['h2', 'h3']) {
      assert.equal(got[protocol].status, 408, `${protocol}: ${JSON.stringify(got[protocol])}`);
      assert.equal(got[protocol].text, 'request body too slow\n', protocol);
      assert.equal(got[protocol].next, 200, `${protocol}: the same connection answers the next request`);
    }
    const file = `${srv.wd}/access.log`;
    const lineOf = (protocol) => fs.existsSync(file) && fs.readFileSync(file, 'utf8').split('\n').find((l) => l.includes(`via=${protocol}`));
    const lines = {};
    for (const protocol of ['h2', 'h3']) lines[protocol] = await waitFor(() => lineOf(protocol), 10000, `the ${protocol} access line`);
    // The same line but for the protocol (and the query that tells them apart).
    const shape = (line) => /"POST \/nothing\?via=h\d (HTTP\/[0-9.]+)" (\d+ \d+)/.exec(line);
    const [h2, h3] = [shape(lines.h2), shape(lines.h3)];
    assert.ok(h2 && h3, JSON.stringify(lines));
    assert.equal(h3[2], h2[2], 'status and size');
    assert.match(h2[2], /^408 /);
    assert.equal(h3[1], 'HTTP/3');
  });
});

describe('the minimum transfer rate of answers', () => {
  // 50 MB a second over windows of 1 s, so that a reader slow enough to be
  // cut still drains the loopback's socket buffers (several MB) soon: the
  // server's write waits until a third of its buffer is free, and its
  // answer is judged then. (A reader that drains so slowly that no write
  // ends within `send_timeout` is cut by that.)
  let srv;
  before(async () => {
    srv = await startServer({
      conf: { min_transfer_rate: 50000000, min_transfer_window: 1 },
      files: { ...SITE, 'pub/big.bin': Buffer.alloc(BIG_SIZE, 7) },
    });
  });
  after(async () => { await srv?.close(); });

  it('an answer read at a trickle is cut, though the reader never stops', async () => {
    const c = await open(srv.httpPort);
    c.sock.pause();
    let read = 0;
    // About 500 kB a second, a hundredth of the minimum.
    const timer = setInterval(() => {
      const piece = c.sock.read(100000);
      if (piece) read += piece.length;
    }, 200);
    try {
      c.sock.write('GET /pub/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n');
      await within(c.closed, 30000, 'the slow reader cut');
      assert.ok(read < BIG_SIZE, `cut off after ${read} bytes`);
    } finally {
      clearInterval(timer);
      c.sock.destroy();
    }
  });
});

describe('bodies read whole are bounded', () => {
  let srv;
  before(async () => {
    srv = await startServer({ conf: { http2: true }, files: SITE });
  });
  after(async () => { await srv?.close(); });

  it('a JSON service answers 413 to a declared body over 1 MiB before it is sent', async () => {
    for (const target of ['/whisperLogin', '/login', '/quarn', '/nothing']) {
      const method = target === '/quarn' ? 'PUT' : 'POST';
      const c = await open(srv.httpPort);
      c.sock.write(`${method} ${target} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: ${1024 * 1024 + 1}\r\n\r\n`);
      try {
        await c.until((t) => statusOf(t) === 413, `413 from ${target}`);
      } finally {
        c.sock.destroy();
      }
    }
  });

  it('a chunked body is cut at 1 MiB with 413', async () => {
    const c = await open(srv.httpPort);
    c.sock.write('POST /whisperLogin HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n');
    const chunk = Buffer.concat([Buffer.from('10000\r\n'), Buffer.alloc(0x10000, 'a'), Buffer.from('\r\n')]);
    try {
      for (let i = 0; i < 17 && !c.isClosed() && statusOf(c.text()) !== 413; i++) {
        await new Promise((resolve) => c.sock.write(chunk, resolve));
      }
      await c.until((t) => statusOf(t) === 413, '413');
    } finally {
      c.sock.destroy();
    }
  });

  it('a body under the bound is read and answered as any, and one over it is 413 over HTTP/2 too', async () => {
    const small = await request(srv.httpPort, { method: 'POST', path: '/nothing', body: Buffer.alloc(900 * 1024, 'a') });
    assert.equal(small.status, (await request(srv.httpPort, { path: '/nothing' })).status, 'answered as without a body');
    const session = http2.connect(`https://127.0.0.1:${srv.httpsPort}`, { rejectUnauthorized: false, servername: 'localhost' });
    try {
      const status = (length) => new Promise((resolve, reject) => {
        const req = session.request({ ':method': 'POST', ':path': '/whisperLogin', 'content-length': String(length) });
        req.on('response', (head) => { resolve(head[':status']); req.close(); });
        req.on('error', reject);
        // Over the bound: answered on the head alone, the body never sent.
        if (length <= 1024 * 1024) req.end(Buffer.alloc(length, 'a'));
      });
      assert.equal(await status(2 * 1024 * 1024), 413);
    } finally {
      session.destroy();
    }
  });
});

describe('WebSocket clients that answer no ping', () => {
  let srv;
  before(async () => {
    srv = await startServer({ conf: { websocket_ping_period: 0.5 }, files: SITE });
  });
  after(async () => { await srv?.close(); });

  it('are closed within two ping periods; a client that answers stays', async () => {
    const answering = await openSocket(srv.httpPort);
    const silent = await silentSocket(srv.httpPort, '127.0.0.1');
    try {
      assert.equal(silent.status, 101);
      await within(silent.c.closed, 10000, 'the silent client closed');
      assert.match(silent.c.text(), /\x89\x00/, 'it was pinged');
      assert.equal(answering.closeInfo, null, 'the answering client stays');
    } finally {
      silent.c.sock.destroy();
      answering.terminate();
    }
  });
});
