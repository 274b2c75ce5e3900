// Floods of the HTTP/3 port do not stop other clients: while junk datagrams
// or a stream of Initials that never finish their handshakes come in, a new
// HTTP/3 client (its own handshake included) and an HTTP/1.1 client are
// still answered. Small and bounded floods, on the loopback address only
// (lib/flood.mjs); the figures at scale are bench/attack's.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer } from './lib/server.mjs';
import { request } from './lib/client.mjs';
import { h3Request } from './lib/h3.mjs';
import { initialFlood, junkDatagrams } from './lib/flood.mjs';
import { waitFor } from './lib/wait.mjs';

const FILES = { 'pub/favicon.ico': 'i', 'pub/note.txt': 'still here' };

let srv;
before(async () => { srv = await startServer({ files: FILES, conf: { http2: true, http3: true } }); });
after(async () => { await srv?.close(); });

// Each flood is under way (`before` of it sent) when the clients begin.
const FLOODS = [
  ['junk datagrams', (port) => junkDatagrams(port, { count: 400000, seconds: 20 }), 20000],
  ['Initials that never finish', (port) => initialFlood(port, { count: 200000, seconds: 20 }), 5000],
];

describe('HTTP/3 floods', () => {
  it('answers over HTTP/3 before any flood', async () => {
    const res = await h3Request(srv.httpsPort, { path: '/pub/note.txt', fresh: true });
    assert.equal(res.status, 200);
    assert.equal(res.text, 'still here');
  });

  for (const [what, start, before] of FLOODS) {
    it(`${what}: a new HTTP/3 client and an HTTP/1.1 client are answered while it runs`, async () => {
      const flood = start(srv.httpsPort);
      try {
        await waitFor(() => flood.sent() >= before || !flood.running(), 20000, `${before} sent`);
        if (!flood.running()) assert.fail(`the flood ended early: ${JSON.stringify(await flood.done)}`);
        // A few rounds, each on a new QUIC connection: every handshake has
        // to get through while the flood goes on.
        for (let round = 0; round < 3; round++) {
          const [h3, h1] = await Promise.all([
            h3Request(srv.httpsPort, { path: '/pub/note.txt', fresh: true, timeoutMs: 15000 }),
            request(srv.httpPort, { path: '/pub/note.txt', headers: { Host: 'localhost' } }),
          ]);
          assert.equal(h3.status, 200, `round ${round} over h3`);
          assert.equal(h3.text, 'still here');
          assert.equal(h1.status, 200, `round ${round} over HTTP/1.1`);
          assert.equal(h1.text, 'still here');
          if (!flood.running()) assert.fail(`the flood ended before round ${round} was answered: ${JSON.stringify(await flood.done)}`);
        }
      } finally {
        const figures = await flood.stop();
        assert.ok(figures.sent > 0, JSON.stringify(figures));
      }
      assert.equal(srv.child.exitCode, null, 'the server is still running');
    });
  }
});
