// Orderly shutdown on SIGINT, file events in the working directory, and the
// self-restart when the executable is created anew.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { closeSync, openSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { startServer, sleep, processesInDir, waitForPortClosed, message } from './lib/server.mjs';
import { get } from './lib/client.mjs';
import { waitFor } from './lib/wait.mjs';

const SITE = { 'pub/favicon.ico': 'i', 'pub/x.txt': 'alive' };

function indexOf(msgs, text) {
  return msgs.indexOf(text);
}

/** The exit of the server, { code, signal }; throws when it does not come within `ms`. */
async function exitWithin(srv, ms) {
  let timer;
  const timeout = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`no exit within ${ms} ms\n${srv.tail()}`)), ms); });
  try {
    const { code, signal } = await Promise.race([srv.exited, timeout]);
    // What it logged last may still be in the pipe when the exit is seen.
    await srv.outputEnded();
    return { code, signal };
  } finally {
    clearTimeout(timer);
  }
}

/** Open a connection, complete one request on it and leave it idle (keep-alive). */
function idleConnection(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port, host: '127.0.0.1' });
    let got = '';
    const state = { sock, closed: false };
    sock.on('connect', () => sock.write('GET /pub/x.txt HTTP/1.1\r\nHost: localhost\r\n\r\n'));
    sock.on('data', (c) => {
      got += c;
      if (got.endsWith('alive')) resolve(state);
    });
    sock.on('close', () => { state.closed = true; });
    sock.on('error', () => { state.closed = true; });
    setTimeout(() => reject(new Error(`no answer on the keep-alive connection: ${got}`)), 5000).unref();
  });
}

describe('shutdown on SIGINT and SIGTERM', () => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    it(`${signal}: runs in order, closes idle connections, waits for the tasks and exits 0`, async () => {
      const srv = await startServer({ files: SITE });
      try {
        const idle = await idleConnection(srv.httpPort);
        srv.child.kill(signal);
        const exit = await exitWithin(srv, 20000);
        assert.deepEqual(exit, { code: 0, signal: null }, 'ended by itself with status 0');

        const msgs = srv.messages();
        const start = indexOf(msgs, 'Start shutting down the service');
        const http = indexOf(msgs, 'http shutdown OK.');
        const https = indexOf(msgs, 'https shutdown OK.');
        const done = indexOf(msgs, 'Service shut down gracefully');
        assert.ok(start >= 0, msgs.join('\n'));
        assert.ok(http > start, 'http shutdown OK. after the start line');
        assert.ok(https > start, 'https shutdown OK. after the start line');
        assert.ok(done > http && done > https, 'graceful line last');
        assert.ok(!msgs.some((m) => /^Https? shutdown err/.test(m)), 'no shutdown errors');

        // The task count falls to 0 before the end.
        const counts = msgs.slice(start, done)
          .filter((m) => m.startsWith('thread count='))
          .map((m) => Number(m.slice('thread count='.length)));
        assert.ok(counts.length >= 2, `falling counts: ${counts}`);
        for (let i = 1; i < counts.length; i++) assert.ok(counts[i] < counts[i - 1], `falling counts: ${counts}`);
        assert.equal(counts.at(-1), 0);

        const rising = msgs.slice(0, start).filter((m) => m.startsWith('thread count='));
        assert.ok(rising.length >= 2, 'both server tasks counted themselves in');

        assert.equal(idle.closed, true, 'the idle keep-alive connection was closed');
      } finally {
        await srv.close();
      }
    });
  }

  it('SIGINT shuts down a server started with the interrupt ignored, as a script\'s background job is', async () => {
    const srv = await startServer({ files: SITE, interruptIgnored: true });
    try {
      srv.child.kill('SIGINT');
      const exit = await exitWithin(srv, 20000);
      assert.deepEqual(exit, { code: 0, signal: null }, 'ended by itself with status 0');
      assert.ok(indexOf(srv.messages(), 'Service shut down gracefully') >= 0, srv.messages().join('\n'));
    } finally {
      await srv.close();
    }
  });

  it('further interrupts during shutdown do not cut it short', async () => {
    const srv = await startServer({ files: SITE });
    try {
      srv.child.kill('SIGINT');
      srv.child.kill('SIGINT');
      await srv.waitForLog(/^Start shutting down the service$/, 10000).catch(() => {});
      if (!srv.exitInfo) srv.child.kill('SIGINT');
      await srv.exited;
      await srv.outputEnded();
      assert.deepEqual({ code: srv.exitInfo.code, signal: srv.exitInfo.signal }, { code: 0, signal: null });
      const msgs = srv.messages();
      assert.equal(msgs.filter((m) => m === 'Start shutting down the service').length, 1);
      assert.ok(msgs.includes('Service shut down gracefully'), msgs.join('\n'));
    } finally {
      await srv.close();
    }
  });
});

describe('working directory events and self-restart', () => {
  let srv;
  before(async () => {
    srv = await startServer({ files: SITE, copyBinary: true });
    await srv.waitForLog(/^watching working directory$/, 5000);
  });
  after(async () => { await srv?.close(); });

  const events = (since, end) => srv.lines.slice(since, end).map(message).filter((m) => m.startsWith('event:'));

  // The loop handles the watcher's events one after another, in order: once
  // the event of a file made now is logged, every reaction to the earlier
  // ones has happened. Resolves with the index of its event line.
  let markers = 0;
  async function allHandled() {
    const name = `marker-${++markers}.txt`;
    const since = srv.mark();
    closeSync(openSync(path.join(srv.wd, name), 'w'));
    const { index } = await srv.waitForLog(new RegExp(`^event:.*\\tfile: \\./${name.replace('.', '\\.')}$`), 5000, since);
    return index;
  }

  // Changes that are only logged: the server neither stops nor restarts.
  const onlyLogged = [
    {
      what: 'a new file under another name: one event line, nothing else',
      change: () => closeSync(openSync(path.join(srv.wd, 'notes.txt'), 'w')),
      event: /^event:/,
      theOnlyEvent: /file:\s*\.\/notes\.txt$/,
    },
    {
      what: 'a change of attributes of the executable is only logged',
      change: () => fs.chmod(path.join(srv.wd, 'ostrivo'), 0o700),
      event: /^event:.*ostrivo/,
    },
  ];
  for (const { what, change, event, theOnlyEvent } of onlyLogged) {
    it(what, async () => {
      const since = srv.mark();
      await change();
      await srv.waitForLog(event, 5000, since);
      const handled = await allHandled();
      if (theOnlyEvent) {
        const ev = events(since, handled);
        assert.equal(ev.length, 1, ev.join('\n'));
        assert.match(ev[0], theOnlyEvent);
      }
      assert.equal(srv.exitInfo, null);
      assert.ok(!srv.messages(since).includes('Start shutting down the service'));
      assert.equal((await get(srv.httpPort, '/pub/x.txt')).text, 'alive');
    });
  }

  it('the executable created anew: shutdown, countdown, exit 0, new instance', async () => {
    const since = srv.mark();
    const oldPid = srv.pid;
    // A running executable cannot be overwritten; a renamed copy replaces its name.
    await fs.copyFile(path.join(srv.wd, 'ostrivo'), path.join(srv.wd, 'ostrivo.next'));
    await fs.chmod(path.join(srv.wd, 'ostrivo.next'), 0o755);
    await fs.rename(path.join(srv.wd, 'ostrivo.next'), path.join(srv.wd, 'ostrivo'));

    await srv.waitForLog(/^Service shut down gracefully$/, 15000, since);
    await srv.waitForLog(/^reboot after 1s\.\.\.$/, 15000, since);
    await srv.exited;
    assert.equal(srv.exitInfo.code, 0);

    const msgs = srv.messages(since);
    const order = [
      'Start shutting down the service',
      'Service shut down gracefully',
      'reboot after 5s...',
      'reboot after 4s...',
      'reboot after 3s...',
      'reboot after 2s...',
      'reboot after 1s...',
    ].map((line) => msgs.indexOf(line));
    assert.ok(order.every((i) => i >= 0), msgs.join('\n'));
    for (let i = 1; i < order.length; i++) assert.ok(order[i] > order[i - 1], msgs.join('\n'));

    // The new instance writes to /dev/null; it shows itself by answering.
    let res = null;
    for (let i = 0; i < 100 && !res; i++) {
      res = await get(srv.httpPort, '/pub/x.txt').catch(() => null);
      if (!res) await sleep(200);
    }
    assert.ok(res, 'a new instance answers on the HTTP port');
    assert.equal(res.text, 'alive');
    const pids = processesInDir(srv.wd);
    assert.ok(pids.length >= 1 && !pids.includes(oldPid), `new instance running: ${pids}`);

    for (const pid of pids) process.kill(pid, 'SIGINT');
    await waitForPortClosed(srv.httpPort, 15000);
  });
});

describe('log written to a file in the working directory', () => {
  it('its own writes are not logged as events, so the log does not feed itself', async () => {
    const { spawn } = await import('node:child_process');
    const os = await import('node:os');
    const { freePort, BIN } = await import('./lib/server.mjs');
    const wd = await fs.mkdtemp(path.join(os.tmpdir(), 'ostrivo-e2e-log-'));
    const port = await freePort();
    await fs.writeFile(path.join(wd, 'conf.yaml'), `http: ${port}\nhttps: ${await freePort()}\n`);
    const logFd = openSync(path.join(wd, 'server.log'), 'w');
    const child = spawn(BIN, [], { cwd: wd, stdio: ['ignore', logFd, logFd] });
    closeSync(logFd);
    const logged = async (re) => re.test(await fs.readFile(path.join(wd, 'server.log'), 'utf8'));
    try {
      // The ready line comes after the watch on the working directory is set.
      await waitFor(() => logged(/######### ready ##########/), 15000, 'the ready line in server.log');
      await fs.writeFile(path.join(wd, 'other.txt'), 'x');
      await waitFor(() => logged(/\tfile: \.\/other\.txt$/m), 5000, 'the event of other.txt in server.log');
      // Events are handled in order: once that of a file made after the
      // line above was written is logged, the write of that line was seen.
      await fs.writeFile(path.join(wd, 'marker.txt'), 'x');
      await waitFor(() => logged(/\tfile: \.\/marker\.txt$/m), 5000, 'the event of marker.txt in server.log');
    } finally {
      child.kill('SIGINT');
      await new Promise((resolve) => child.on('exit', resolve));
    }
    const log = await fs.readFile(path.join(wd, 'server.log'), 'utf8');
    await fs.rm(wd, { recursive: true, force: true });
    assert.match(log, /######### ready ##########/);
    assert.match(log, /event: .*\tfile: \.\/other\.txt/, 'other files still show as events');
    assert.doesNotMatch(log, /file: \.\/server\.log/);
    assert.match(log, /Service shut down gracefully/);
  });
});

import { openSocket } from './lib/ws.mjs';
import { ticks } from './lib/hub.mjs';

describe('signals and the tick are handled as they come', () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    it(`${signal} ends an idle server in well under a second`, async () => {
      const srv = await startServer({ files: SITE });
      try {
        // One request answered on a connection the client closed: nothing is left open.
        assert.equal((await get(srv.httpPort, '/pub/x.txt')).text, 'alive');
        const sent = performance.now();
        srv.child.kill(signal);
        const exit = await exitWithin(srv, 20000);
        const took = performance.now() - sent;
        assert.deepEqual(exit, { code: 0, signal: null }, srv.tail());
        assert.ok(took < 1000, `exited ${Math.round(took)} ms after ${signal}\n${srv.tail()}`);
        assert.ok(srv.messages().includes('Service shut down gracefully'), srv.tail());
      } finally {
        await srv.close();
      }
    });
  }

  it('a request under way at SIGTERM is answered, then its connection closes and the server ends at once', async () => {
    const srv = await startServer({ files: SITE });
    try {
      const part = '--cc\r\nContent-Disposition: form-data; name="file0"; filename="late.txt"\r\n\r\n';
      const body = `${part}${'x'.repeat(1000)}\r\n--cc--\r\n`;
      const sock = net.connect({ port: srv.httpPort, host: '127.0.0.1' });
      let got = '';
      sock.on('data', (c) => { got += c; });
      const closed = new Promise((resolve) => sock.on('close', resolve));
      await new Promise((resolve) => sock.once('connect', resolve));
      // A kept-alive request whose body is half sent.
      sock.write('POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: multipart/form-data; boundary=cc\r\n' +
        `Content-Length: ${body.length}\r\n\r\n${body.slice(0, 600)}`);
      // The part is being written to its temporary file: the server works on the request.
      const uploads = async () => fs.readdir(path.join(srv.wd, 'upload'), { recursive: true }).catch(() => []);
      const writing = async () => (await uploads()).some((f) => /(^|\/)\.upload-/.test(f));
      for (let i = 0; i < 100 && !(await writing()); i++) await sleep(50);
      assert.ok(await writing(), 'the upload began');

      const since = srv.mark();
      srv.child.kill('SIGTERM');
      await srv.waitForLog(/^http shutdown OK\.$/, 5000, since);
      assert.equal(srv.exitInfo, null, 'the request under way keeps the server');
      sock.write(body.slice(600));
      const sent = performance.now();
      await closed;
      assert.match(got, /^HTTP\/1\.1 200 [\s\S]*"ret":"OK"\}$/, 'answered, then closed by the server');
      assert.ok((await uploads()).some((f) => f.endsWith('/late.txt')), 'the upload was stored');
      const exit = await exitWithin(srv, 20000);
      const took = performance.now() - sent;
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.ok(took < 1000, `exited ${Math.round(took)} ms after the request was complete\n${srv.tail()}`);
      assert.ok(!srv.messages(since).some((m) => /^Https? shutdown err/.test(m)), srv.tail());
    } finally {
      await srv.close();
    }
  });

  it('a SIGTERM during start-up is kept: the server comes up, then shuts down in order at once', async () => {
    // A database that holds each connection half a second and drops it:
    // start-up waits there, after the watcher is set and before the loop runs.
    const db = net.createServer((sock) => { setTimeout(() => sock.destroy(), 500); });
    await new Promise((resolve) => db.listen(0, '127.0.0.1', resolve));
    const srv = await startServer({
      files: SITE, waitReady: false, conf: { db_host: '127.0.0.1', db_port: db.address().port },
    });
    try {
      await srv.waitForLog(/^watching working directory$/, 10000);
      srv.child.kill('SIGTERM');
      assert.ok(!srv.messages().includes('######### ready ##########'), 'the signal came during start-up');
      await srv.waitForLog(/^######### ready ##########$/, 20000);
      const readyAt = performance.now();
      const exit = await exitWithin(srv, 20000);
      const took = performance.now() - readyAt;
      assert.deepEqual(exit, { code: 0, signal: null }, srv.tail());
      assert.ok(took < 1000, `exited ${Math.round(took)} ms after the ready line\n${srv.tail()}`);
      const msgs = srv.messages();
      const ready = msgs.indexOf('######### ready ##########');
      const start = msgs.indexOf('Start shutting down the service');
      assert.ok(msgs.includes('----------open database failure2'), srv.tail());
      assert.ok(ready >= 0 && start > ready, srv.tail());
      assert.ok(msgs.includes('Service shut down gracefully'), srv.tail());
    } finally {
      db.close();
      await srv.close();
    }
  });

  describe('on a running server', () => {
    let srv;
    before(async () => { srv = await startServer({ files: SITE }); });
    after(async () => { await srv?.close(); });

    it('SIGHUP runs the reload at once, every time', async () => {
      // Each signal goes right after the line of the one before, so a loop
      // that looked for signals only between one-second sleeps would be late.
      for (let i = 0; i < 3; i++) {
        const since = srv.mark();
        const sent = performance.now();
        srv.child.kill('SIGHUP');
        await srv.waitForLog(/^SIGHUP: certificate cache dropped/, 5000, since);
        const took = performance.now() - sent;
        assert.ok(took < 500, `reload line ${Math.round(took)} ms after SIGHUP number ${i + 1}`);
      }
      assert.equal(srv.exitInfo, null, 'the server still runs');
      assert.equal((await get(srv.httpPort, '/pub/x.txt')).text, 'alive');
    });

    it('the tick comes once a second', async () => {
      const ws = await openSocket(srv.httpPort);
      try {
        await ws.waitFor((c) => ticks(c).length >= 6, 'six ticks', 15000);
        // The server's clock at each tick: one gap per second, none skipped
        // and none doubled.
        const times = ticks(ws).slice(0, 6).map((t) => t.DataContent);
        const gaps = times.slice(1).map((t, i) => t - times[i]);
        for (const gap of gaps) assert.ok(gap > 250 && gap < 1750, `gaps between ticks: ${gaps}`);
        const span = times.at(-1) - times[0];
        assert.ok(span > 4400 && span < 5600, `five gaps take ${span} ms: ${gaps}`);
      } finally {
        ws.close();
      }
    });
  });
});
