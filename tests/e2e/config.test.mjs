// Port configuration from conf.yaml and what happens when a port is taken.

import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import { startServer, freePort } from './lib/server.mjs';
import { get } from './lib/client.mjs';

const running = [];
after(async () => { for (const s of running) await s.close(); });

async function start(opts) {
  const srv = await startServer(opts);
  running.push(srv);
  return srv;
}

/** Index of the first message equal to `text` (or matching it, for a RegExp). */
function find(messages, text) {
  return messages.findIndex((m) => (text instanceof RegExp ? text.test(m) : m === text));
}

describe('port configuration', () => {
  // These cases end before the listeners matter: the lines come first, so the
  // server is killed as soon as both have been logged (no binding of 80/443 needed).
  const early = [
    // name, conf.yaml text (null: no file), expected error line, http port, https port
    ['no conf.yaml', null, 'read error conf.yaml', 80, 443],
    ['not YAML', 'http: [8081\nhttps: {\n', 'unmarshal error conf.yaml', 80, 443],
    ['a value of the wrong type', 'http: eighty\n', 'unmarshal error conf.yaml', 80, 443],
  ];
  for (const [name, conf, errorLine, http, https] of early) {
    it(`${name}: "${errorLine}", then Listening::${http} and Listening::${https}`, async () => {
      const srv = await start({ conf, waitReady: false, certs: [] });
      const { index: last } = await srv.waitForLog(new RegExp(`^Listening::${https}$`), 10000);
      await srv.close();
      const msgs = srv.messages();
      const err = find(msgs, errorLine);
      const h = find(msgs, `Listening::${http}`);
      assert.ok(err >= 0, `"${errorLine}" logged:\n${msgs.join('\n')}`);
      assert.ok(h > err, 'HTTP line after the error line');
      assert.ok(last > h, 'HTTPS line after the HTTP line');
      assert.equal(msgs.filter((m) => m.startsWith('Listening:')).length, 2);
    });
  }

  it('conf.yaml with only http: HTTP on that port, HTTPS stays 443', async () => {
    const port = await freePort();
    const srv = await start({ conf: `http: ${port}\n`, files: { 'pub/favicon.ico': 'i', 'pub/x.txt': 'only-http' } });
    const msgs = srv.messages();
    assert.ok(find(msgs, `Listening::${port}`) >= 0, msgs.join('\n'));
    assert.ok(find(msgs, 'Listening::443') > find(msgs, `Listening::${port}`));
    assert.equal(find(msgs, /^read error|^unmarshal error/), -1);
    const res = await get(port, '/pub/x.txt');
    assert.equal(res.status, 200);
    assert.equal(res.text, 'only-http');
  });

  it('other keys are ignored', async () => {
    const http = await freePort();
    const https = await freePort();
    const srv = await start({
      conf: `# site settings\nhttp: ${http}\nhttps: ${https}\nfoo: bar\nnested:\n  a: [1, 2]\n`,
    });
    const msgs = srv.messages();
    assert.equal(find(msgs, /^read error|^unmarshal error/), -1, msgs.join('\n'));
    assert.ok(find(msgs, `Listening::${http}`) >= 0);
    assert.ok(find(msgs, `Listening::${https}`) >= 0);
    assert.equal((await get(http, '/nothing')).status, 410);
  });
});

describe('setting values at start', () => {
  it('a misspelt key and a value that is not allowed: one line each, with the file and line; defaults stay', async () => {
    const http = await freePort();
    const https = await freePort();
    const srv = await start({ conf: `http: ${http}\nhttps: ${https}\nheader_timout: 5\nidle_timeout: soon\n` });
    const msgs = srv.messages();
    const ready = find(msgs, '######### ready ##########');
    const said = msgs.slice(0, ready);
    const misspelt = said.filter((m) => /header_timout/.test(m));
    const bad = said.filter((m) => /idle_timeout/.test(m));
    assert.deepEqual(misspelt, ['unknown setting "header_timout" (did you mean header_timeout?): it is ignored (conf.yaml:3)']);
    assert.equal(bad.length, 1, msgs.join('\n'));
    assert.match(bad[0], /^bad value for setting idle_timeout: "soon" is not allowed; allowed: a number of seconds above 0.* \(conf\.yaml:4\)$/);
    const { index } = await srv.waitForLog(/^open /, 5000, ready);
    assert.equal(index, ready + 1, 'the addresses follow the ready line');
    assert.equal(srv.messages()[index], `open http://localhost:${http}/ or https://localhost:${https}/`);
  });

  for (const value of ['TLSv1.3', '1.4', '[1.3]']) {
    it(`tls_min_version ${value}: the start stops with that line instead of a weaker default`, async () => {
      const srv = await start({ conf: `http: 1\nhttps: 2\ntls_min_version: ${value}\n`, waitReady: false, certs: [] });
      const exit = await srv.exited;
      await srv.outputEnded();
      assert.deepEqual(exit, { code: 1, signal: null }, srv.tail());
      const msgs = srv.messages();
      assert.ok(msgs.some((m) => /^bad value for setting tls_min_version: .* is not allowed; allowed: one of "1\.0", "1\.1", "1\.2", "1\.3" \(conf\.yaml:3\); the server does not start$/.test(m)), msgs.join('\n'));
      assert.equal(find(msgs, /^Listening:/), -1, 'nothing listened');
    });
  }
});

describe('a port that is taken', () => {
  // Another program, or another server of ours started on the same port by
  // mistake (its sockets share their port among its own threads).
  const blockers = [
    ['by another program', async () => {
      const server = net.createServer((s) => s.destroy());
      await new Promise((resolve) => server.listen(0, resolve));
      return { port: server.address().port, close: async () => server.close() };
    }],
    ['by another server of ours', async () => {
      const other = await startServer({ files: { 'pub/favicon.ico': 'i' } });
      return { port: other.httpsPort, close: () => other.close() };
    }],
  ];
  for (const [by, makeBlocker] of blockers) it(`${by}: the HTTPS task logs the bind error and ends; HTTP keeps serving`, async () => {
    const blocker = await makeBlocker();
    try {
      const httpsPort = blocker.port;
      const srv = await start({ conf: { https: httpsPort }, takenPorts: [httpsPort], files: { 'pub/favicon.ico': 'i', 'pub/x.txt': 'up' } });
      const { index } = await srv.waitForLog(/^https (?!shutdown OK)./, 10000);
      await srv.waitForLog(/^thread count=\d+$/, 5000, index + 1);
      const res = await get(srv.httpPort, '/pub/x.txt');
      assert.equal(res.status, 200);
      assert.equal(res.text, 'up');

      assert.equal(await srv.stop(), 0);
      const msgs = srv.messages();
      assert.ok(msgs.includes('http shutdown OK.'));
      assert.ok(!msgs.includes('https shutdown OK.'), 'no shutdown line from a server that never ran');
      assert.ok(msgs.includes('Service shut down gracefully'));
    } finally {
      await blocker.close();
    }
  });
});
