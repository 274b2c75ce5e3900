// Running under a service manager: SIGHUP drops the certificate cache and
// nothing else, and the notify protocol (READY=1 at the ready line,
// MAINPID= of the new process at a self-restart, STOPPING=1 at a stop).

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';

import { startServer, makeCert, processesInDir, waitForPortClosed, READY_LINE } from './lib/server.mjs';
import { get, tlsProbe } from './lib/client.mjs';
import { openSocket } from './lib/ws.mjs';
import { ticks } from './lib/hub.mjs';
import { notifyListener } from './lib/notify.mjs';
import { waitFor } from './lib/wait.mjs';

const SITE = { 'pub/favicon.ico': 'i', 'pub/x.txt': 'alive' };
const NAME = 'reload.test';

/** A keep-alive connection that can send one GET after another. */
function keptAlive(port) {
  const sock = net.connect({ port, host: '127.0.0.1' });
  let got = '';
  sock.on('data', (c) => { got += c; });
  return {
    sock,
    async get(p) {
      got = '';
      sock.write(`GET ${p} HTTP/1.1\r\nHost: localhost\r\n\r\n`);
      await waitFor(() => /\r\n\r\n[\s\S]*alive/.test(got), 5000, `the answer to GET ${p}`, { seen: () => got })
        .catch(() => {});  // what did arrive is checked by the caller
      return got;
    },
  };
}

describe('SIGHUP', () => {
  let srv;
  before(async () => { srv = await startServer({ certs: ['localhost', NAME], files: SITE }); });
  after(async () => { await srv.close(); });

  it('a certificate replaced under a cached name is served after SIGHUP; connections and the hub stay', async () => {
    const first = await tlsProbe(srv.httpsPort, { servername: NAME, path: '/pub/x.txt' });
    assert.ok(first.ok, String(first.error));
    // Replaced on disk: the cache still answers with the old one.
    makeCert(path.join(srv.wd, 'cert'), NAME);
    const cached = await tlsProbe(srv.httpsPort, { servername: NAME });
    assert.equal(cached.cert.fingerprint256, first.cert.fingerprint256);

    const ws = await openSocket(srv.httpPort);
    const conn = keptAlive(srv.httpPort);
    assert.match(await conn.get('/pub/x.txt'), /^HTTP\/1\.1 200/);

    // A storm: signals that arrive together count as one reload. A signal
    // that is already pending is not queued again, so while the server is
    // stopped all 200 arrive together, however slowly they are sent. One
    // more may be taken as the stop begins (the kernel delivers a pending
    // SIGHUP before it stops the process), so at most two reloads.
    const since = srv.mark();
    srv.child.kill('SIGSTOP');
    try {
      for (let i = 0; i < 200; i++) srv.child.kill('SIGHUP');
    } finally {
      srv.child.kill('SIGCONT');
    }
    await srv.waitForLog(/^SIGHUP: certificate cache dropped/, 10000, since);
    // The loop takes signals until none is left before it sleeps and ticks:
    // the second tick from now comes from a pass after the reload.
    const ticksAtReload = ticks(ws).length;
    await ws.waitFor((c) => ticks(c).length >= ticksAtReload + 2, 'two ticks after the reload', 8000);
    const reloads = srv.messages(since).filter((m) => m.startsWith('SIGHUP: certificate cache dropped'));
    assert.ok(reloads.length >= 1 && reloads.length <= 2, `${reloads.length} reloads:\n${reloads.join('\n')}`);
    assert.equal(srv.exitInfo, null, 'the server still runs');
    assert.ok(!srv.messages(since).includes('Start shutting down the service'));

    const fresh = await tlsProbe(srv.httpsPort, { servername: NAME, path: '/pub/x.txt' });
    assert.ok(fresh.ok, String(fresh.error));
    assert.notEqual(fresh.cert.fingerprint256, first.cert.fingerprint256, 'the new certificate is served');
    await srv.waitForLog(new RegExp(`^Use Certificate in directory ${NAME.replace(/\./g, '\\.')}\\.key$`), 5000, since);
    assert.equal(fresh.response.status, 200);

    // The kept-alive connection and the WebSocket client were not touched.
    assert.match(await conn.get('/pub/x.txt'), /^HTTP\/1\.1 200/);
    conn.sock.destroy();
    const before = ticks(ws).length;
    await ws.waitFor((c) => ticks(c).length >= before + 2, 'ticks after the reload', 8000);
    assert.equal(ws.closeInfo, null);
    ws.close();
  });
});

describe('notify protocol', () => {
  let listener;
  before(async () => { listener = await notifyListener(); });
  after(() => listener.close());

  it('READY=1 once the ready line is logged; STOPPING=1 at an interrupt', async () => {
    const start = listener.datagrams.length;
    const srv = await startServer({ files: SITE, env: { NOTIFY_SOCKET: listener.socketPath } });
    try {
      const ready = await listener.waitFor(/^READY=1$/, 10000, start);
      assert.equal(ready.pid, srv.pid);
      assert.ok(srv.messages().includes(READY_LINE));
      const mark = listener.datagrams.length;
      assert.equal(await srv.stop(), 0);
      const stopping = await listener.waitFor(/^STOPPING=1$/, 5000, mark);
      assert.equal(stopping.pid, srv.pid);
    } finally {
      await srv.close();
    }
  });

  it('a self-restart hands the service to the new process with MAINPID=, which then sends READY=1', async () => {
    const start = listener.datagrams.length;
    const srv = await startServer({ files: SITE, copyBinary: true, env: { NOTIFY_SOCKET: listener.socketPath } });
    try {
      const first = await listener.waitFor(/^READY=1$/, 10000, start);
      assert.equal(first.pid, srv.pid);
      const mark = listener.datagrams.length;
      await fs.copyFile(path.join(srv.wd, 'ostrivo'), path.join(srv.wd, 'ostrivo.next'));
      await fs.chmod(path.join(srv.wd, 'ostrivo.next'), 0o755);
      await fs.rename(path.join(srv.wd, 'ostrivo.next'), path.join(srv.wd, 'ostrivo'));

      const handover = await listener.waitFor(/^MAINPID=\d+$/, 30000, mark);
      assert.equal(handover.pid, srv.pid, 'sent by the old process');
      const newPid = Number(handover.state.slice('MAINPID='.length));
      assert.notEqual(newPid, srv.pid);
      assert.ok(!listener.datagrams.slice(mark).some((d) => d.state === 'STOPPING=1'), 'a restart is no stop');
      await srv.exited;
      assert.equal(srv.exitInfo.code, 0);
      const ready = await listener.waitFor(/^READY=1$/, 20000, mark);
      assert.equal(ready.pid, newPid, 'READY=1 comes from the process named in MAINPID=');
      assert.ok(processesInDir(srv.wd).includes(newPid));
      assert.equal((await get(srv.httpPort, '/pub/x.txt')).text, 'alive');
      process.kill(newPid, 'SIGTERM');
      await waitForPortClosed(srv.httpPort, 15000);
    } finally {
      await srv.close();
    }
  });

  const malformed = ['relative/notify.sock', '@', `/${'x'.repeat(200)}`];
  for (const value of malformed) {
    it(`NOTIFY_SOCKET=${value.slice(0, 24)}...: one clear line, the server runs`, async () => {
      const srv = await startServer({ files: SITE, env: { NOTIFY_SOCKET: value } });
      try {
        assert.equal((await get(srv.httpPort, '/pub/x.txt')).text, 'alive');
        assert.equal(await srv.stop(), 0);
        const lines = srv.messages().filter((m) => m.startsWith('NOTIFY_SOCKET='));
        assert.equal(lines.length, 1, srv.tail());
        assert.match(lines[0], /is not an absolute socket path or @abstract name: the service manager is not told$/);
      } finally {
        await srv.close();
      }
    });
  }
});
