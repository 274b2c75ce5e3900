// The signals an operator, a service manager, logrotate or a packaging
// script sends: SIGUSR1 reopens the log files, SIGHUP reloads the
// certificates (service-manager.test.mjs), SIGTERM, SIGINT and SIGQUIT stop
// in order, and the others never end the server.

import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startServer, freePort, waitForPort, BIN, READY_LINE } from './lib/server.mjs';
import { get } from './lib/client.mjs';
import { waitFor } from './lib/wait.mjs';

const SITE = { 'pub/favicon.ico': 'i', 'pub/x.txt': 'alive' };

describe('signals that must not end the server', () => {
  let srv;
  after(async () => { await srv?.close(); });

  for (const signal of ['SIGUSR2', 'SIGALRM', 'SIGVTALRM', 'SIGIO', 'SIGPWR']) {
    it(`${signal}: one line says it was ignored; the server answers on`, async () => {
      srv ??= await startServer({ files: SITE });
      const since = srv.mark();
      process.kill(srv.pid, signal);
      // SIGIO and SIGPOLL are one signal: the system names it SIGPOLL.
      const name = signal === 'SIGIO' ? 'SIGPOLL' : signal;
      await srv.waitForLog(new RegExp(`^${name} ignored: it does not stop the server \\(SIGTERM does\\)$`), 10000, since);
      assert.equal((await get(srv.httpPort, '/pub/x.txt')).text, 'alive');
      assert.equal(srv.exitInfo, null);
    });
  }

  it('SIGPIPE: ignored outright; the server answers on', async () => {
    srv ??= await startServer({ files: SITE });
    process.kill(srv.pid, 'SIGPIPE');
    // A signal sent before another is handled in order: the next one's line shows the first was taken.
    const since = srv.mark();
    process.kill(srv.pid, 'SIGUSR2');
    await srv.waitForLog(/^SIGUSR2 ignored/, 10000, since);
    assert.equal((await get(srv.httpPort, '/pub/x.txt')).text, 'alive');
    assert.equal(srv.exitInfo, null);
  });

  it('SIGUSR1 with the console log on a pipe: says there is no file to reopen, answers on', async () => {
    srv ??= await startServer({ files: SITE });
    const since = srv.mark();
    process.kill(srv.pid, 'SIGUSR1');
    await srv.waitForLog(/^SIGUSR1: no log file to reopen \(the console log goes to a terminal, a pipe or the journal\)$/, 10000, since);
    assert.equal((await get(srv.httpPort, '/pub/x.txt')).text, 'alive');
  });
});

describe('SIGQUIT', () => {
  it('the orderly shutdown, exit status 0', async () => {
    const srv = await startServer({ files: SITE });
    try {
      process.kill(srv.pid, 'SIGQUIT');
      const exit = await srv.exited;
      assert.deepEqual(exit, { code: 0, signal: null }, srv.tail());
      assert.ok(srv.messages().includes('Service shut down gracefully'));
    } finally {
      await srv.close();
    }
  });
});

describe('SIGUSR1 after a rotation', () => {
  it('the console log redirected to a file is opened again under its name', async () => {
    const wd = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-e2e-rotate-'));
    const http = await freePort();
    fs.writeFileSync(path.join(wd, 'conf.yaml'), `http: ${http}\nhttps: ${await freePort()}\n`);
    fs.mkdirSync(path.join(wd, 'pub'));
    fs.writeFileSync(path.join(wd, 'pub/favicon.ico'), 'i');
    const log = path.join(wd, 'console.log');
    // As a service unit's StandardOutput=append: does.
    const child = spawn('/bin/sh', ['-c', 'exec "$0" >>console.log 2>&1', BIN], { cwd: wd, stdio: 'ignore' });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    const read = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
    try {
      await waitFor(() => read(log).includes(READY_LINE), 30000, 'the ready line in console.log', { seen: () => read(log) });
      await waitForPort(http);
      fs.renameSync(log, `${log}.1`);
      child.kill('SIGUSR1');
      await waitFor(() => read(log).includes(`SIGUSR1: reopened ${log}`), 10000, 'the reopen line in the new console.log',
        { seen: () => [read(log), read(`${log}.1`).slice(-300)] });
      // What is logged from now on goes to the new file only.
      await get(http, '/pub/favicon.ico');
      await waitFor(() => /GET \/pub\/favicon\.ico/.test(read(log)), 10000, 'the request line in the new file',
        { seen: () => read(log) });
      assert.doesNotMatch(read(`${log}.1`), /SIGUSR1|GET \/pub\/favicon\.ico/);
      child.kill('SIGTERM');
      assert.deepEqual(await exited, { code: 0, signal: null });
    } finally {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      fs.rmSync(wd, { recursive: true, force: true });
    }
  });
});
