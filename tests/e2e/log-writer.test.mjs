// A reader of the log that stops reading (a full pipe, a paused terminal)
// holds no request: the lines wait in a bounded buffer, those that do not fit
// are counted and reported once the reader reads again, and a stop signal
// still ends the server.

import { describe, it, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';

import { startServer, message } from './lib/server.mjs';

const SITE = { 'pub/favicon.ico': 'i', 'pub/x.txt': 'alive' };
const REQUESTS = 6000;
const REQUEST_LINE = /\] 200 \| .* \| GET \/pub\/x\.txt$/;

/** `count` keep-alive GETs of /pub/x.txt over 8 connections; resolves with their statuses. */
async function flood(port, count) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  const one = () => new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/pub/x.txt', agent, headers: { Host: 'localhost' } }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.setTimeout(10000, () => req.destroy(new Error('no answer within 10 s while the log was not read')));
    req.on('error', reject);
  });
  const statuses = [];
  let next = 0;
  const lane = async () => {
    while (next < count) {
      next++;
      statuses.push(await one());
    }
  };
  await Promise.all(Array.from({ length: 8 }, lane));
  agent.destroy();
  return statuses;
}

describe('a log reader that stops reading', () => {
  let srv;
  afterEach(async () => {
    srv?.child.stdout.resume();
    await srv?.stop().catch(() => {});
    srv = null;
  });

  it('holds no request; the lines that did not fit are counted in one line once it reads again', async () => {
    // A small buffer, so the flood overflows it well past the pipe's own room.
    srv = await startServer({ files: SITE, env: { OSTRIVO_LOG_BUFFER_KIB: '64' } });
    const before = srv.mark();
    srv.child.stdout.pause();
    const statuses = await flood(srv.httpPort, REQUESTS);
    assert.equal(statuses.length, REQUESTS);
    assert.ok(statuses.every((s) => s === 200), 'every request answered while the log was not read');

    srv.child.stdout.resume();
    const report = await srv.waitForLog(/^\d+ log lines were dropped: the reader of the log did not take them in time$/, 10000, before);
    const dropped = Number(/^(\d+)/.exec(message(report.line))[1]);
    assert.ok(dropped > 0 && dropped < REQUESTS, `dropped ${dropped}`);

    // Once the reader reads again, lines flow at once, after the report.
    // Lines that waited while the reader did not read come after the
    // report too; a request made now has its line after all of them.
    const index = await srv.logFence();
    assert.ok(index > report.index);

    // Every request's line was either written or counted, none twice.
    const written = srv.messages(before).slice(0, index - before).filter((m) => REQUEST_LINE.test(m)).length;
    assert.equal(written + dropped, REQUESTS);
  });

  it('does not keep a stopped server alive', async () => {
    srv = await startServer({ files: SITE, env: { OSTRIVO_LOG_BUFFER_KIB: '64' } });
    srv.child.stdout.pause();
    const statuses = await flood(srv.httpPort, REQUESTS);
    assert.ok(statuses.every((s) => s === 200));
    srv.child.kill('SIGTERM');
    let timer;
    const outcome = await Promise.race([
      srv.exited,
      new Promise((resolve) => { timer = setTimeout(resolve, 15000, 'timeout'); }),
    ]);
    clearTimeout(timer);
    assert.notEqual(outcome, 'timeout', 'the server ended on SIGTERM while its log was not read');
    assert.equal(outcome.code, 0);
  });
});
