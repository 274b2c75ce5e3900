// The harness itself, where a fault of it would show only as other suites'
// failures under load: ports that no two test processes share, a server
// that cannot listen failing its start at once, and the lines of a request
// told apart from those of an earlier one that reach us late.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';

import { startServer, freePort } from './lib/server.mjs';
import { get } from './lib/client.mjs';

const SITE = { 'pub/favicon.ico': 'i', 'pub/x.txt': 'alive' };

describe('ports', () => {
  it('test processes started together never hand out the same port', async () => {
    // Each takes 60 ports and binds none of them, as a test does between
    // taking a port and starting its server; all run until every one has
    // taken its ports. Ports found free by listening on 0 would meet here
    // (360 draws from the system's ephemeral range).
    const script = `
      import { freePort } from ${JSON.stringify(new URL('./lib/ports.mjs', import.meta.url).href)};
      const taken = [];
      for (let i = 0; i < 60; i++) taken.push(await freePort());
      console.log(JSON.stringify(taken));
      process.stdin.resume();
      process.stdin.on('end', () => process.exit(0));`;
    const children = Array.from({ length: 6 }, () =>
      spawn(process.execPath, ['--input-type=module', '-e', script], { stdio: ['pipe', 'pipe', 'inherit'] }));
    try {
      const taken = await Promise.all(children.map((child) => new Promise((resolve, reject) => {
        let out = '';
        child.stdout.on('data', (chunk) => {
          out += chunk;
          if (out.endsWith('\n')) resolve(JSON.parse(out));
        });
        child.once('exit', (code) => reject(new Error(`a port taker ended (${code}) before it printed its ports`)));
      })));
      const all = taken.flat();
      assert.equal(all.length, 360);
      assert.equal(new Set(all).size, 360, 'a port was handed out twice');
    } finally {
      for (const child of children) child.stdin.end();
      await Promise.all(children.map((child) => (child.exitCode !== null ? null : new Promise((resolve) => child.once('exit', resolve)))));
    }
  });

  it('a port comes round again only once nothing listens on it', async () => {
    const first = await freePort();
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(first, resolve));
    try {
      const seen = [];
      for (let i = 0; i < 130; i++) seen.push(await freePort());
      assert.ok(!seen.includes(first), 'a port in use was handed out');
      assert.ok(new Set(seen).size < seen.length, 'ports come round again');
    } finally {
      holder.close();
    }
  });

  it('a server that cannot listen on its port fails its start at once with its own line', async () => {
    const port = await freePort();
    const holder = net.createServer();
    await new Promise((resolve) => holder.listen(port, resolve));
    try {
      await assert.rejects(
        startServer({ files: SITE, conf: { https: port } }),
        (err) => {
          assert.match(err.message, new RegExp(`^the server could not listen on a port it was given`));
          assert.match(err.message, new RegExp(`https: cannot listen on :${port}: Address already in use`));
          return true;
        });
    } finally {
      holder.close();
    }
  });
});

describe('log fences', () => {
  it('the lines of a request exclude those of an earlier one that come in late', async () => {
    const srv = await startServer({ files: SITE });
    try {
      // The earlier request's line waits in the pipe while nobody reads it.
      srv.child.stdout.pause();
      assert.equal((await get(srv.httpPort, '/pub/early-one')).status, 410);
      const mark = srv.mark();
      srv.child.stdout.resume();
      const { messages } = await srv.logOf(() => get(srv.httpPort, '/pub/x.txt'));
      assert.deepEqual(messages.filter((m) => m.startsWith('[http]')).map((m) => m.replace(/^.* \| /, '')),
        ['GET /pub/x.txt']);
      // A count taken after the answer would have counted it as this test's.
      assert.ok(srv.messages(mark).some((m) => m.endsWith('GET /pub/early-one')));
    } finally {
      await srv.close();
    }
  });
});
