// The WebSocket hub with the npm `ws` package as an independent client.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer, freePort } from './lib/server.mjs';
import { request } from './lib/client.mjs';
import { scrape } from './lib/metrics.mjs';
import { tcpConnection, waitForStall } from './lib/proc.mjs';
import { waitFor } from './lib/wait.mjs';
import WebSocket from 'ws';

import { openSocket, socketUrl } from './lib/ws.mjs';
import { CHAIN_FILE as CHAIN, docsOf, documents, chainInfos, ticks } from './lib/hub.mjs';

function chainFile(lines, hashSize) {
  let text = '';
  for (let i = 1; i <= lines; i++) text += `${String(i).padStart(hashSize, 'h')}|${i}|${i}|host|1|parent\n`;
  return text;
}

describe('hub', () => {
  let srv;
  before(async () => {
    srv = await startServer({ files: { 'pub/favicon.ico': 'i', [CHAIN]: 'h|5|99|nodeA|300|p' } });
  });
  after(async () => { await srv?.close(); });

  it('sends the chain status on connect, again to everybody when another browser connects, and ticks', async () => {
    const a = await openSocket(srv.httpPort);
    await a.waitFor((c) => chainInfos(c).length === 1, 'the chain status');
    assert.deepEqual(documents(a)[0], {
      DataType: 'DrellChainInfo',
      DataContent: [{ hash: 'h', height: 5, time: 99, host: 'nodeA', size: 300, parent: 'p' }],
    });
    assert.equal(a.messages[0].isBinary, false);
    const b = await openSocket(srv.httpPort);
    await a.waitFor((c) => chainInfos(c).length === 2, 'the chain status again');
    await b.waitFor((c) => chainInfos(c).length === 1, 'the chain status at b');
    const isTick = (d) => d.DataType === 'TimeTick';
    const withTick = await a.waitForMessage((m) => docsOf(m).some(isTick), 'a tick', 5000);
    const tick = docsOf(withTick).find(isTick);
    assert.ok(Number.isInteger(tick.DataContent) && Math.abs(tick.DataContent - Date.now()) < 10000);
    a.close(1001);
    b.close(1001);
  });

  it('ignores text, drops a sender of more than 2048 bytes and logs only peer closes other than 1001 and 1006', async () => {
    const quiet = await openSocket(srv.httpPort);
    const big = await openSocket(srv.httpPort);
    // Lines of earlier tests' connections are all in before this one.
    const since = await srv.logFence();
    quiet.send('hello');
    quiet.send('x'.repeat(2048));
    big.send('y'.repeat(2049));
    await big.waitForClose();
    const ticksBefore = ticks(quiet).length;
    await quiet.waitFor((c) => ticks(c).length > ticksBefore + 1, 'more ticks');
    assert.equal(quiet.closeInfo, null);
    assert.ok(!quiet.messages.some((m) => m.text.includes('hello')), 'nothing is echoed');

    quiet.close(1001);
    await quiet.waitForClose();
    const normal = await openSocket(srv.httpPort);
    normal.close(1000);
    await normal.waitForClose();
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

  for (const tls of [false, true]) {
    it(`answers the upgrade with 101 naming no software${tls ? ' over TLS' : ''}`, async () => {
      const ws = new WebSocket(socketUrl(tls ? srv.httpsPort : srv.httpPort, { tls }),
        { perMessageDeflate: false, ...(tls ? { rejectUnauthorized: false, servername: 'localhost' } : {}) });
      try {
        const res = await new Promise((resolve, reject) => { ws.once('upgrade', resolve); ws.once('error', reject); });
        assert.equal(res.statusCode, 101);
        assert.ok(res.headers['sec-websocket-accept'], 'the handshake answer itself');
        assert.equal(res.headers.server, undefined, `Server: ${res.headers.server}`);
      } finally {
        ws.terminate();
      }
    });
  }

  it('serves WebSocket over TLS on the HTTPS port', async () => {
    const c = await openSocket(srv.httpsPort, { tls: true });
    await c.waitFor((x) => chainInfos(x).length >= 1, 'the chain status over TLS');
    c.close(1001);
  });
});

/**
 * Has the hub offer the chain status again to everybody: a browser connects.
 * The copies go out at most once per tick period, in one pass over all
 * clients, so once `witness` (a client that reads) has its copy, every
 * client has been offered one (or kept the one still waiting for it).
 */
async function greetAgain(port, witness) {
  const had = chainInfos(witness).length;
  const c = await openSocket(port);
  await witness.waitFor((w) => chainInfos(w).length > had, 'the chain status again', 10000);
  c.terminate();
}

/**
 * With `slow` not reading since it had `had` chain messages of `size` bytes
 * each, and `n` more offered to it since: waits until its connection has
 * stopped draining, and resolves with the bytes of those messages that have
 * not left the server (they wait in the client's queue or in the frame the
 * writer is stuck in), beyond what the kernel's buffers at both ends hold.
 */
async function bytesHeldByServer(slow, { had, n, size }) {
  const sock = slow.ws._socket;
  const ends = await waitForStall(sock.localPort, sock.remotePort);
  // Whatever else was sent (the upgrade answer, ticks, TLS records) only adds to what left the server.
  const left = sock.bytesRead + ends.client.receiveQueue + ends.server.sendQueue;
  return { held: (had + n) * size - left, left, read: sock.bytesRead, ends };
}

/**
 * `slow` stops reading; copies of the chain status are offered to it until
 * one whole copy waits in its queue behind the one the writer is stuck in
 * (how many that takes depends on how much the kernel's buffers take in:
 * loopback's receive buffer may grow beyond one message), then one more,
 * which is not queued beside the one waiting. Then `whileStalled` runs, and
 * `slow` reads again. `size`: the bytes of one chain message. Resolves with
 * the number of copies `slow` is to get in all.
 */
async function stallWithChainWaiting(slow, witness, port, size, whileStalled = async () => {}) {
  slow.pauseReading();
  const had = chainInfos(slow).length;
  const mostOffers = 6;
  let offered = 0;
  for (;;) {
    await greetAgain(port, witness);
    offered++;
    if (offered < 2) continue;
    const { held, left, read, ends } = await bytesHeldByServer(slow, { had, n: offered, size });
    if (held >= size) break;
    assert.ok(offered < mostOffers, `${held} bytes of ${had + offered} messages of ${size} bytes have not left the server ` +
      `(${left} bytes left it: ${read} read, ${JSON.stringify(ends)})`);
  }
  await greetAgain(port, witness);
  await whileStalled();
  slow.resumeReading();
  return had + offered;
}

/** The bytes of the chain message `client` got first. */
function chainMessageSize(client) {
  const lines = client.messages.flatMap((m) => m.text.split('\n'));
  return Buffer.byteLength(lines.find((line) => line.includes('"DrellChainInfo"')));
}

/**
 * Resolves once `client` has had the copy of the chain status that the last
 * connection caused: it goes out within a tick period, ahead of the second
 * tick from now.
 */
async function settled(client) {
  const t = ticks(client).length;
  await client.waitFor((c) => chainInfos(c).length >= 1 && ticks(c).length >= t + 2, 'the chain status and two ticks');
}

/** Whether any one message of `client` holds two chain-status documents. */
const twoChainCopiesInOneMessage = (client) =>
  client.messages.some((m) => docsOf(m).filter((d) => d.DataType === 'DrellChainInfo').length > 1);

// A paused reader lets the kernel buffer tens of MB on loopback; with chain
// messages of 28 MB the server's writer blocks within the first few.
describe('slow clients', () => {
  it('get what waits batched into one text message, joined by line feeds, with one copy of the chain status', async () => {
    const srv = await startServer({ files: { 'pub/favicon.ico': 'i', [CHAIN]: chainFile(72, 400000) } });
    try {
      const slow = await openSocket(srv.httpPort);
      const witness = await openSocket(srv.httpPort);
      await settled(slow);
      const want = await stallWithChainWaiting(slow, witness, srv.httpPort, chainMessageSize(slow), async () => {
        // Two ticks wait behind the chain status.
        const t = ticks(witness).length;
        await witness.waitFor((c) => ticks(c).length >= t + 2, 'two ticks while the slow client does not read');
      });
      const lastTick = ticks(witness).at(-1).DataContent;
      await slow.waitFor((c) => ticks(c).some((d) => d.DataContent === lastTick), 'what waited', 30000);
      // The last copy offered found one still waiting.
      assert.equal(chainInfos(slow).length, want);
      assert.ok(!twoChainCopiesInOneMessage(slow), 'a message with two copies of the chain status');
      const batched = slow.messages.filter((m) => m.text.split('\n').length >= 3);
      assert.ok(batched.length >= 1, `a message holding three or more documents (sizes: ${slow.messages.map((m) => m.text.split('\n').length)})`);
      for (const m of batched) assert.ok(!m.text.endsWith('\n'));
      assert.equal(slow.closeInfo, null);
      slow.close(1001);
      witness.close(1001);
    } finally {
      await srv.close();
    }
  });

  it('are not dropped for copies of the chain status however many browsers connect while they do not read', async () => {
    const statusPort = await freePort();
    const srv = await startServer({
      files: { 'pub/favicon.ico': 'i', [CHAIN]: chainFile(72, 400000) },
      conf: { status_listen: `127.0.0.1:${statusPort}` },
    });
    try {
      const slow = await openSocket(srv.httpPort);
      const fine = await openSocket(srv.httpPort);
      await settled(slow);
      // Before copies were coalesced, 256 connections filled the slow client's queue and dropped it.
      const n = 300;
      await stallWithChainWaiting(slow, fine, srv.httpPort, chainMessageSize(slow), async () => {
        await Promise.all(Array.from({ length: n }, () => openSocket(srv.httpPort).then((c) => c.terminate(), () => {})));
        await greetAgain(srv.httpPort, fine);
      });
      const { ostrivo_websocket_clients_dropped_total: dropped } = await scrape(statusPort);
      assert.equal(dropped, 0);
      const want = chainInfos(fine).length;
      await slow.waitFor((c) => chainInfos(c).length >= 3, 'what waited', 30000);
      assert.ok(chainInfos(slow).length < want, `the slow client got ${chainInfos(slow).length} copies, the reading one ${want}`);
      assert.equal(slow.closeInfo, null);
      assert.equal(fine.closeInfo, null);
      slow.close(1001);
      fine.close(1001);
    } finally {
      await srv.close();
    }
  });
});

// A message is framed once for everybody; the length field takes the 7-bit,
// 16-bit and 64-bit forms at 126 and 65536 bytes of payload.
describe('frames', () => {
  it('carry messages whose length needs each form of the length field, over TCP and TLS alike', async () => {
    const record = (hash) => ({
      DataType: 'DrellChainInfo',
      DataContent: [{ hash, height: 1, time: 1, host: 'h', size: 1, parent: 'p' }],
    });
    const base = JSON.stringify(record('')).length;
    for (const size of [125, 126, 65535, 65536]) {
      const hash = 'x'.repeat(size - base);
      const want = JSON.stringify(record(hash));
      assert.equal(want.length, size);
      const srv = await startServer({ files: { 'pub/favicon.ico': 'i', [CHAIN]: `${hash}|1|1|h|1|p` } });
      try {
        for (const tls of [false, true]) {
          const c = await openSocket(tls ? srv.httpsPort : srv.httpPort, { tls });
          const first = await c.waitForMessage(() => true, `the ${size}-byte chain status`);
          // A tick that happened to wait as well would follow a line feed.
          assert.equal(first.text.split('\n')[0], want, `${size} bytes, tls ${tls}`);
          assert.equal(first.isBinary, false);
          c.close(1001);
          await c.waitForClose();
          assert.equal(c.closeInfo.code, 1001);
        }
      } finally {
        await srv.close();
      }
    }
  });

  it('are never compressed: a client that offers permessage-deflate is not granted it', async () => {
    const srv = await startServer({ files: { 'pub/favicon.ico': 'i', [CHAIN]: 'h|5|99|nodeA|300|p' } });
    try {
      const c = await openSocket(srv.httpPort, { perMessageDeflate: true });
      assert.equal(c.ws.extensions, '');
      await c.waitFor((x) => chainInfos(x).length >= 1, 'the chain status');
      c.close(1001);
    } finally {
      await srv.close();
    }
  });

  it('stay whole when the client pings while a frame is still being written, over TCP and TLS alike', async () => {
    const srv = await startServer({ files: { 'pub/favicon.ico': 'i', [CHAIN]: chainFile(72, 400000) } });
    try {
      const witness = await openSocket(srv.httpPort);
      for (const tls of [false, true]) {
        const slow = await openSocket(tls ? srv.httpsPort : srv.httpPort, { tls });
        await settled(slow);
        let pongs = 0;
        slow.ws.on('pong', () => { pongs++; });
        const size = chainMessageSize(slow);
        let want;
        // The server's writer is stuck in a frame now; the pongs must wait for its end.
        await stallWithChainWaiting(slow, witness, srv.httpPort, size, async () => {
          for (let i = 0; i < 3; i++) slow.ws.ping(`p${i}`);
          const sock = slow.ws._socket;
          // The pings are in the server's hands (sent and acknowledged) while its writer is still stuck.
          await waitFor(() => {
            const client = tcpConnection(sock.localPort, sock.remotePort);
            const server = tcpConnection(sock.remotePort, sock.localPort);
            return client?.sendQueue === 0 && server?.sendQueue > 0;
          }, 5000, 'the pings delivered to a server that still cannot send');
          want = chainInfos(slow).length + 2;
        });
        await slow.waitFor((c) => chainInfos(c).length >= want, `the chain messages that waited, tls ${tls}`, 30000);
        await slow.waitFor(() => pongs === 3, 'three pongs');
        // What waited went out joined: that frame is built for this client alone.
        await slow.waitFor((c) => c.messages.some((m) => m.text.split('\n').length >= 2), `a joined message, tls ${tls}`);
        assert.equal(slow.closeInfo, null);
        slow.close(1001);
        await slow.waitForClose();
      }
      witness.close(1001);
    } finally {
      await srv.close();
    }
  });
});

describe('shutdown', () => {
  it('sends every browser a close frame 1000 and ends', async () => {
    const srv = await startServer({ files: { 'pub/favicon.ico': 'i' } });
    try {
      const clients = [await openSocket(srv.httpPort), await openSocket(srv.httpPort)];
      // No status file: the record is unset. A browser is the hub's once its
      // first message has come (the upgrade answer goes out before).
      for (const client of clients) await client.waitFor((c) => documents(c).length >= 1, 'the unset chain status');
      assert.deepEqual(documents(clients[0])[0], { DataType: '', DataContent: null });
      assert.equal(await srv.stop(), 0);
      for (const c of clients) {
        const { code } = await c.waitForClose();
        assert.equal(code, 1000);
      }
      assert.ok(srv.messages().includes('Service shut down gracefully'));
    } finally {
      await srv.close();
    }
  });
});
