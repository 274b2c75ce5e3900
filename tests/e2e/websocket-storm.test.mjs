// Many browsers connecting at once (a restart, a network blip, a link shared
// widely): each gets the chain status first, nobody is closed for a queue
// filled with copies of it, and the copies the others get again are
// coalesced, not one per newcomer.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer, freePort } from './lib/server.mjs';
import { scrape } from './lib/metrics.mjs';
import { waitFor } from './lib/wait.mjs';
import { openSocket } from './lib/ws.mjs';
import { CHAIN_FILE as CHAIN, docsOf, chainInfos } from './lib/hub.mjs';

const STORM = 2000;

describe('a storm of connections', () => {
  let srv;
  let statusPort;
  before(async () => {
    statusPort = await freePort();
    srv = await startServer({
      files: { 'pub/favicon.ico': 'i', [CHAIN]: 'h|5|99|nodeA|300|p' },
      conf: { status_listen: `127.0.0.1:${statusPort}` },
    });
  });
  after(async () => { await srv?.close(); });

  it(`of ${STORM} at once: everyone has the chain status first, none is closed, the copies are coalesced`, async () => {
    const started = Date.now();
    // Viewers come from many addresses: 127.0.1.1 to 127.0.1.100 here, 20 each.
    const settled = await Promise.allSettled(
      Array.from({ length: STORM }, (_, i) => openSocket(srv.httpPort, { localAddress: `127.0.1.${1 + (i % 100)}` })));
    const refused = settled.filter((s) => s.status === 'rejected');
    assert.equal(refused.length, 0, `connections refused: ${refused.slice(0, 3).map((s) => s.reason.message)}`);
    const clients = settled.map((s) => s.value);
    try {
      const holding = () => clients.filter((c) => chainInfos(c).length >= 1).length;
      // Generous for a loaded two-core machine; before the mend 2,000 took 45 s and most were closed.
      await waitFor(() => holding() === STORM, 30000, 'every client to hold the chain status', { seen: holding });
      const closed = clients.filter((c) => c.closeInfo !== null);
      assert.equal(closed.length, 0, `closed by the server: ${JSON.stringify(closed.slice(0, 3).map((c) => c.closeInfo))}`);
      for (const c of clients) assert.equal(docsOf(c.messages[0])[0].DataType, 'DrellChainInfo', 'the first message');
      // One copy on connecting and at most one more per tick period since;
      // one per newcomer would give the early clients hundreds.
      const seconds = (Date.now() - started) / 1000;
      const most = Math.max(...clients.map((c) => chainInfos(c).length));
      assert.ok(most <= Math.ceil(seconds) + 2, `${most} copies of the chain status in ${seconds} s`);
      const { ostrivo_websocket_clients_dropped_total: dropped, ostrivo_websocket_clients: count } = await scrape(statusPort);
      assert.equal(dropped, 0);
      assert.equal(count, STORM);
    } finally {
      for (const c of clients) c.terminate();
    }
  });
});
