// The WebSocket hub with the npm `ws` package as an independent client.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';

import { startServer, sleep } from './lib/server.mjs';
import { request } from './lib/client.mjs';

const CHAIN = 'c:/tmp/chain.txt';

/** A connected client that records every text message it receives. */
function connect(url, options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false, ...options });
    const client = { ws, messages: [], closed: null, waiters: [] };
    ws.on('message', (data, isBinary) => {
      client.messages.push({ text: data.toString('utf8'), isBinary });
      for (const w of [...client.waiters]) w();
    });
    ws.on('close', (code, reason) => {
      client.closed = { code, reason: reason.toString() };
      for (const w of [...client.waiters]) w();
    });
    ws.on('error', () => {});
    ws.once('open', () => resolve(client));
    ws.once('unexpected-response', (req, res) => reject(new Error(`upgrade refused: ${res.statusCode}`)));
    ws.once('error', reject);
  });
}

/** Waits until `test(client)` holds. */
function until(client, test, what, timeoutMs = 8000) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (test(client)) {
        client.waiters = client.waiters.filter((w) => w !== check);
        clearTimeout(timer);
        resolve();
      }
    };
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeoutMs);
    client.waiters.push(check);
    check();
  });
}

const docs = (client) => client.messages.flatMap((m) => m.text.split('\n').map((t) => JSON.parse(t)));
const chainCount = (client) => docs(client).filter((d) => d.DataType === 'DrellChainInfo').length;

function chainFile(lines, hashSize) {
  let text = '';
  for (let i = 1; i <= lines; i++) text += `${String(i).padStart(hashSize, 'h')}|${i}|${i}|host|1|parent\n`;
  return text;
}

describe('hub', () => {
  let srv;
  let url;
  before(async () => {
    srv = await startServer({ files: { 'pub/favicon.ico': 'i', [CHAIN]: 'h|5|99|nodeA|300|p' } });
    url = `ws://127.0.0.1:${srv.httpPort}/ws`;
  });
  after(async () => { await srv?.close(); });

  it('sends the chain status on connect, again to everybody when another browser connects, and ticks', async () => {
    const a = await connect(url);
    await until(a, (c) => chainCount(c) === 1, 'the chain status');
    assert.deepEqual(docs(a)[0], {
      DataType: 'DrellChainInfo',
      DataContent: [{ hash: 'h', height: 5, time: 99, host: 'nodeA', size: 300, parent: 'p' }],
    });
    assert.equal(a.messages[0].isBinary, false);
    const b = await connect(url);
    await until(a, (c) => chainCount(c) === 2, 'the chain status again');
    await until(b, (c) => chainCount(c) === 1, 'the chain status at b');
    await until(a, (c) => docs(c).some((d) => d.DataType === 'TimeTick'), 'a tick', 5000);
    const tick = docs(a).find((d) => d.DataType === 'TimeTick');
    assert.ok(Number.isInteger(tick.DataContent) && Math.abs(tick.DataContent - Date.now()) < 10000);
    a.ws.close(1001);
    b.ws.close(1001);
  });

  it('ignores text, drops a sender of more than 2048 bytes and logs only peer closes other than 1001 and 1006', async () => {
    const quiet = await connect(url);
    const big = await connect(url);
    const since = srv.mark();
    quiet.ws.send('hello');
    quiet.ws.send('x'.repeat(2048));
    big.ws.send('y'.repeat(2049));
    await until(big, (c) => c.closed, 'the oversized sender to be dropped');
    const ticksBefore = docs(quiet).filter((d) => d.DataType === 'TimeTick').length;
    await until(quiet, (c) => docs(c).filter((d) => d.DataType === 'TimeTick').length > ticksBefore + 1, 'more ticks');
    assert.equal(quiet.closed, null);
    assert.ok(!quiet.messages.some((m) => m.text.includes('hello')), 'nothing is echoed');

    quiet.ws.close(1001);
    await until(quiet, (c) => c.closed, 'close 1001');
    const normal = await connect(url);
    normal.ws.close(1000);
    await until(normal, (c) => c.closed, 'close 1000');
    await srv.waitForLog(/^---------------ERR websocket: close 1000 \(normal\)$/, 5000, since);
    const errs = srv.messages(since).filter((l) => l.startsWith('---------------ERR '));
    assert.deepEqual(errs, ['---------------ERR websocket: close 1000 (normal)'], 'one line, for the 1000 close only');
  });

  it('answers a request that is no upgrade with an HTTP error', async () => {
    const res = await request(srv.httpPort, { path: '/ws' });
    assert.equal(res.status, 400);
    const post = await request(srv.httpPort, { method: 'POST', path: '/ws', headers: { connection: 'upgrade', upgrade: 'websocket' } });
    assert.equal(post.status, 405);
  });

  it('serves WebSocket over TLS on the HTTPS port', async () => {
    const c = await connect(`wss://localhost:${srv.httpsPort}/ws`, { rejectUnauthorized: false });
    await until(c, (x) => chainCount(x) >= 1, 'the chain status over TLS');
    c.ws.close(1001);
  });
});

async function broadcasts(url, n) {
  // Every browser that connects makes the hub broadcast the chain status.
  for (let i = 0; i < n; i++) {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.on('error', () => {});
    await new Promise((resolve) => { ws.once('open', resolve); ws.once('error', resolve); });
    ws.terminate();
  }
}

// A paused reader lets the kernel buffer tens of MB on loopback; chain
// messages of a few MB block the server's writer after a handful.
describe('slow clients', () => {
  it('get what waits batched into one text message, joined by line feeds', async () => {
    const srv = await startServer({ files: { 'pub/favicon.ico': 'i', [CHAIN]: chainFile(72, 40000) } });
    try {
      const url = `ws://127.0.0.1:${srv.httpPort}/ws`;
      const slow = await connect(url);
      await until(slow, (c) => chainCount(c) === 1, 'the first chain status');
      slow.ws._socket.pause();
      await broadcasts(url, 30);
      await sleep(300);
      slow.ws._socket.resume();
      await until(slow, (c) => chainCount(c) === 31, 'all chain messages', 30000);
      const batched = slow.messages.filter((m) => m.text.split('\n').length >= 3);
      assert.ok(batched.length >= 1, `a message holding three or more documents (sizes: ${slow.messages.map((m) => m.text.split('\n').length)})`);
      for (const m of batched) assert.ok(!m.text.endsWith('\n'));
      assert.equal(slow.closed, null);
      slow.ws.close(1001);
    } finally {
      await srv.close();
    }
  });

  it('are dropped with close 1000 when 256 messages wait, and the others go on', async () => {
    const srv = await startServer({ files: { 'pub/favicon.ico': 'i', [CHAIN]: chainFile(72, 3500) } });
    try {
      const url = `ws://127.0.0.1:${srv.httpPort}/ws`;
      const slow = await connect(url);
      const fine = await connect(url);
      await until(slow, (c) => chainCount(c) >= 2, 'the first chain status');
      slow.ws._socket.pause();
      const n = 450;
      await broadcasts(url, n);
      await sleep(300);
      slow.ws._socket.resume();
      await until(slow, (c) => c.closed, 'the close frame', 30000);
      assert.equal(slow.closed.code, 1000);
      assert.ok(chainCount(slow) < n + 2, `the slow client missed messages (${chainCount(slow)})`);
      await until(fine, (c) => chainCount(c) >= n + 1, 'every chain message at the reading client', 30000);
      assert.equal(fine.closed, null);
      fine.ws.close(1001);
    } finally {
      await srv.close();
    }
  });
});

describe('shutdown', () => {
  it('sends every browser a close frame 1000 and ends', async () => {
    const srv = await startServer({ files: { 'pub/favicon.ico': 'i' } });
    try {
      const url = `ws://127.0.0.1:${srv.httpPort}/ws`;
      const clients = [await connect(url), await connect(url)];
      // No status file: the record is unset.
      await until(clients[0], (c) => docs(c).length >= 1, 'the unset chain status');
      assert.deepEqual(docs(clients[0])[0], { DataType: '', DataContent: null });
      assert.equal(await srv.stop(), 0);
      for (const c of clients) {
        await until(c, (x) => x.closed, 'close');
        assert.equal(c.closed.code, 1000);
      }
      assert.ok(srv.messages().includes('Service shut down gracefully'));
    } finally {
      await srv.close();
    }
  });
});
