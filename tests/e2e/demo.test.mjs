// scripts/run-demo.sh as a newcomer runs it: the demo's sites, and Ctrl+C
// stopping everything it started, its private MariaDB included.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { REPO, READY_LINE, freePort, waitForPort } from './lib/server.mjs';
import { request } from './lib/client.mjs';
import { waitFor } from './lib/wait.mjs';

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch { return false; } };

describe('scripts/run-demo.sh', () => {
  it('serves the demo, shows no internal note, its HTTPS site says what it is; Ctrl+C stops the server and its MariaDB', async (t) => {
    const ports = { http: await freePort(), https: await freePort(), db: await freePort() };
    const pidFile = path.join(REPO, 'build/demo-mariadb/mariadbd.pid');
    const running = fs.existsSync(pidFile) && alive(Number(fs.readFileSync(pidFile, 'utf8')));
    if (running) return t.skip("the demo's MariaDB runs already (another demo): this run would leave it running");
    // In a process group of its own, as a terminal's foreground job is: Ctrl+C goes to the whole group.
    const demo = spawn('bash', [path.join(REPO, 'scripts/run-demo.sh')], {
      detached: true, stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, OSTRIVO_DEMO_PREBUILT: '1', OSTRIVO_DEMO_HTTP_PORT: String(ports.http), OSTRIVO_DEMO_HTTPS_PORT: String(ports.https), OSTRIVO_DEMO_DB_PORT: String(ports.db) },
    });
    let out = '';
    demo.stdout.on('data', (c) => { out += c; });
    demo.stderr.on('data', (c) => { out += c; });
    let dbPid = null;
    const exited = new Promise((resolve) => demo.on('exit', (code, signal) => resolve({ code, signal })));
    try {
      await waitFor(() => out.includes(READY_LINE), 120000, 'the ready line', { seen: () => out.slice(-600) });
      await waitForPort(ports.http);
      dbPid = Number(fs.readFileSync(pidFile, 'utf8'));
      assert.ok(alive(dbPid), 'the demo started its MariaDB');

      const tiles = await request(ports.http, { path: '/', headers: { Host: 'tiles.localhost:8080' } });
      assert.equal(tiles.status, 200);
      assert.doesNotMatch(tiles.text, /relocated/);
      const secure = await request(ports.https, { path: '/', headers: { Host: 'localhost:8443' }, tlsOptions: { servername: 'localhost' } });
      assert.match(secure.text, /<h1>Ostrivo over HTTPS<\/h1>/);
      const plain = await request(ports.http, { path: '/', headers: { Host: 'localhost:8080' } });
      assert.doesNotMatch(plain.text, /over HTTPS/);

      process.kill(-demo.pid, 'SIGINT');
      const exit = await exited;
      assert.deepEqual(exit, { code: 0, signal: null }, out.slice(-800));
      assert.match(out, /run-demo: the demo's MariaDB is stopped/);
      assert.ok(!alive(dbPid), 'its MariaDB is gone');
    } finally {
      if (demo.exitCode === null && demo.signalCode === null) { try { process.kill(-demo.pid, 'SIGKILL'); } catch { /* gone */ } }
      // A failed run leaves nothing behind either.
      if (dbPid && alive(dbPid)) process.kill(dbPid, 'SIGTERM');
    }
  });
});
