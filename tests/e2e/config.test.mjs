// conf.yaml at start: the ports and addresses it gives, every mistake in it
// stopping the start, and a port that cannot be had stopping it too.

import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { execFileSync } from 'node:child_process';

import { startServer, freePort, READY_LINE, BIN } from './lib/server.mjs';
import { notifyListener } from './lib/notify.mjs';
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

/** Starts the server on `conf` and waits for its exit; resolves the exit and its messages. */
async function startThatStops(opts) {
  const srv = await start({ waitReady: false, certs: [], ...opts });
  const exit = await srv.exited;
  await srv.close();
  return { exit, msgs: srv.messages() };
}

describe('port configuration', () => {
  it('no conf.yaml: "read error conf.yaml", then Listening::80 and Listening::443 (every default)', async () => {
    // Killed once both lines are out: no binding of 80/443 is needed.
    const srv = await start({ conf: null, waitReady: false, certs: [] });
    const { index: last } = await srv.waitForLog(/^Listening::443$/, 10000);
    await srv.close();
    const msgs = srv.messages();
    const err = find(msgs, 'read error conf.yaml');
    const h = find(msgs, 'Listening::80');
    assert.ok(err >= 0, msgs.join('\n'));
    assert.ok(h > err && last > h, msgs.join('\n'));
  });

  it('conf.yaml with only http: HTTP on that port, HTTPS keeps 443', async () => {
    const port = await freePort();
    const srv = await start({ conf: `http: ${port}\n`, waitReady: false, certs: [] });
    await srv.waitForLog(/^Listening::443$/, 10000);
    await srv.close();
    const msgs = srv.messages();
    assert.ok(find(msgs, `Listening::${port}`) >= 0, msgs.join('\n'));
    assert.equal(find(msgs, /^read error|^unmarshal error|does not start/), -1, msgs.join('\n'));
  });

  it('comments and blank lines are no settings', async () => {
    const http = await freePort();
    const https = await freePort();
    const srv = await start({ conf: `# site settings\n\nhttp: ${http}  # plain\nhttps: ${https}\n` });
    assert.equal(find(srv.messages(), /^read error|^unmarshal error|does not start/), -1, srv.messages().join('\n'));
    assert.equal((await get(http, '/nothing')).status, 410);
  });
});

describe('a mistake in conf.yaml stops the start', () => {
  // name, conf.yaml text, the lines said (each ends "; the server does not start")
  const cases = [
    ['a YAML syntax error, with its line and column', 'http: 8080\nhttps 8443\nidle_timeout: 5\n',
      [/^YAML syntax error at column \d+: .* \(conf\.yaml:3\)$/]],
    ['an unclosed list', 'http: [8081\nhttps: 8443\n', [/^YAML syntax error at column \d+: .* \(conf\.yaml:\d\)$/]],
    ['not a mapping', '- http\n- 80\n', [/^not a mapping of settings: each line is "key: value" \(conf\.yaml:1\)$/]],
    ['an unknown key, with the nearest known one', 'http: 8080\nhtps: 8443\n',
      [/^unknown setting "htps" \(did you mean https\?\) \(conf\.yaml:2\)$/]],
    ['a port out of range and a value of the wrong type, both listed', 'http: eighty\nhttps: 99999\nidle_timeout: soon\n',
      [/^bad value for setting http: "eighty" is not allowed; allowed: a port number from 1 to 65535, or "address:port".* \(conf\.yaml:1\)$/,
        /^bad value for setting https: "99999" is not allowed; .* \(conf\.yaml:2\)$/,
        /^bad value for setting idle_timeout: "soon" is not allowed; allowed: a number of seconds above 0.* \(conf\.yaml:3\)$/]],
    ['a count out of range', 'net_threads: 0\nworker_threads: 5000\n',
      [/^bad value for setting net_threads: "0" .*\(conf\.yaml:1\)$/, /^bad value for setting worker_threads: "5000" .*\(conf\.yaml:2\)$/]],
    ['an IPv6 address without brackets', 'http: "::1:8080"\n', [/^bad value for setting http: "::1:8080" is not allowed.*\(conf\.yaml:1\)$/]],
  ];
  for (const [name, conf, lines] of cases) {
    it(`${name}: every mistake on a line of its own, exit status 1, nothing listens`, async () => {
      const { exit, msgs } = await startThatStops({ conf });
      assert.deepEqual(exit, { code: 1, signal: null }, msgs.join('\n'));
      const said = msgs.filter((m) => m.endsWith('; the server does not start')).map((m) => m.slice(0, -'; the server does not start'.length));
      assert.equal(said.length, lines.length, msgs.join('\n'));
      lines.forEach((re, i) => assert.match(said[i], re));
      assert.equal(find(msgs, /^Listening:/), -1, 'nothing listened');
      assert.equal(find(msgs, READY_LINE), -1);
    });
  }

  for (const value of ['TLSv1.3', '1.4', '[1.3]']) {
    it(`tls_min_version ${value}: the start stops with that line instead of a weaker default`, async () => {
      const { exit, msgs } = await startThatStops({ conf: `http: 1\nhttps: 2\ntls_min_version: ${value}\n` });
      assert.deepEqual(exit, { code: 1, signal: null }, msgs.join('\n'));
      assert.ok(msgs.some((m) => /^bad value for setting tls_min_version: .* is not allowed; allowed: one of "1\.0", "1\.1", "1\.2", "1\.3" \(conf\.yaml:3\); the server does not start$/.test(m)), msgs.join('\n'));
      assert.equal(find(msgs, /^Listening:/), -1, 'nothing listened');
    });
  }

  it('--check says the same, with the line, and exits 1', () => {
    const wd = fs.mkdtempSync('/tmp/ostrivo-e2e-check-');
    try {
      fs.writeFileSync(`${wd}/conf.yaml`, 'http: 8080\nhttps 8443\nidle_timeout: 5\n');
      let out = '';
      let status = 0;
      try { execFileSync(BIN, ['--check', wd], { encoding: 'utf8' }); } catch (e) { out = e.stdout; status = e.status; }
      assert.equal(status, 1, out);
      assert.match(out, /error +conf\.yaml:3: YAML syntax error at column \d+: /);
      fs.writeFileSync(`${wd}/conf.yaml`, 'http: 8080\nhtps: 8443\n');
      try { execFileSync(BIN, ['--check', wd], { encoding: 'utf8' }); status = 0; } catch (e) { out = e.stdout; status = e.status; }
      assert.equal(status, 1, out);
      assert.match(out, /error +conf\.yaml:2: unknown setting "htps" \(did you mean https\?\); the server does not start\n/);
    } finally {
      fs.rmSync(wd, { recursive: true, force: true });
    }
  });
});

describe('a port that cannot be had stops the start', () => {
  // Another program, or another server of ours started on the same port by
  // mistake (its sockets share their port among its own threads).
  const blockers = [
    ['held by another program', async () => {
      const server = net.createServer((s) => s.destroy());
      await new Promise((resolve) => server.listen(0, resolve));
      return { port: server.address().port, close: async () => server.close() };
    }],
    ['held by another server of ours', async () => {
      const other = await startServer({ files: { 'pub/favicon.ico': 'i' } });
      return { port: other.httpsPort, close: () => other.close() };
    }],
  ];
  let notify;
  after(() => notify?.close());
  for (const [by, makeBlocker] of blockers) it(`${by}: one line with the port, the cause and the remedy; exit 1, no ready line, no READY=1`, async () => {
    notify ??= await notifyListener();
    const blocker = await makeBlocker();
    try {
      const since = notify.datagrams.length;
      const { exit, msgs } = await startThatStops({
        conf: { https: blocker.port }, files: { 'pub/favicon.ico': 'i' }, env: { NOTIFY_SOCKET: notify.socketPath },
      });
      assert.deepEqual(exit, { code: 1, signal: null }, msgs.join('\n'));
      const lines = msgs.filter((m) => /cannot listen/.test(m));
      assert.equal(lines.length, 1, msgs.join('\n'));
      assert.match(lines[0], new RegExp(`^https: cannot listen on :${blocker.port}: Address already in use; another program holds the port \\(see which with \`sudo ss -ltnp 'sport = :${blocker.port}'\`\\): stop it, or choose another port in conf\\.yaml; the server does not start$`));
      assert.equal(find(msgs, READY_LINE), -1, 'no ready line');
      assert.equal(find(msgs, /^open http/), -1);
      assert.deepEqual(notify.datagrams.slice(since).filter((d) => /READY=1/.test(d.state)), []);
    } finally {
      await blocker.close();
    }
  });

  it('a port below 1024 for a user who may not bind it: the line names root, CAP_NET_BIND_SERVICE and setcap', async (t) => {
    const asRoot = process.getuid() === 0;
    let setpriv = false;
    try { execFileSync('setpriv', ['--version'], { stdio: 'ignore' }); setpriv = true; } catch { /* none */ }
    if (asRoot && !setpriv) return t.skip('running as root and setpriv is missing: cannot drop to an unprivileged user');
    const https = await freePort();
    // The binary and the working directory must be the unprivileged user's to reach.
    const srv = await start({
      conf: `http: 81\nhttps: ${https}\n`, waitReady: false, certs: [], copyBinary: true,
      unprivileged: true,
    });
    const exit = await srv.exited;
    await srv.close();
    const msgs = srv.messages();
    assert.deepEqual(exit, { code: 1, signal: null }, msgs.join('\n'));
    const lines = msgs.filter((m) => /cannot listen/.test(m));
    assert.equal(lines.length, 1, msgs.join('\n'));
    assert.match(lines[0], /^http: cannot listen on :81: Permission denied; ports below 1024 need root or the CAP_NET_BIND_SERVICE capability: run the server as root, grant it once with `sudo setcap cap_net_bind_service=\+ep \/\S+\/ostrivo`.*; the server does not start$/);
    assert.equal(find(msgs, READY_LINE), -1, 'no ready line');
  });
});

describe('listen addresses', () => {
  // conf.yaml value, the address that answers, one that must not
  const cases = [
    ['"127.0.0.1:PORT"', (p) => `"127.0.0.1:${p}"`, '127.0.0.1', '127.0.0.2', 'Listening:127.0.0.1:'],
    ['"[::1]:PORT"', (p) => `"[::1]:${p}"`, '::1', '127.0.0.1', 'Listening:[::1]:'],
    ['PORT (every address)', (p) => `${p}`, '127.0.0.2', null, 'Listening::'],
  ];
  for (const [name, value, answers, refuses, shown] of cases) {
    it(`http: ${name}`, async () => {
      const port = await freePort();
      const https = await freePort();
      const srv = await start({ conf: `http: ${value(port)}\nhttps: "127.0.0.1:${https}"\n`, files: { 'pub/favicon.ico': 'i', 'pub/x.txt': 'here' }, waitReady: false });
      await srv.waitForLog(new RegExp(`^${READY_LINE}$`), 30000);
      assert.ok(srv.messages().includes(`${shown}${port}`), srv.messages().join('\n'));
      assert.ok(srv.messages().includes(`Listening:127.0.0.1:${https}`));
      const res = await fetchFrom(answers, port, '/pub/x.txt');
      assert.equal(res, 200);
      if (refuses) await assert.rejects(fetchFrom(refuses, port, '/pub/x.txt'), /ECONNREFUSED/);
    });
  }
});

/** The status of GET path from host:port. */
function fetchFrom(host, port, path) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host, port });
    let got = '';
    sock.on('connect', () => sock.write(`GET ${path} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n`));
    sock.on('data', (c) => { got += c; });
    sock.on('end', () => resolve(Number(/^HTTP\/1\.1 (\d+)/.exec(got)?.[1])));
    sock.on('error', reject);
  });
}

describe('networking threads by default', () => {
  /** Listening TCP sockets on `port` (one per networking thread: each loop has its own). */
  function listeningSockets(port) {
    const hex = port.toString(16).toUpperCase().padStart(4, '0');
    let count = 0;
    for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
      for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
        const fields = line.trim().split(/\s+/);
        if (fields.length > 3 && fields[1].endsWith(`:${hex}`) && fields[3] === '0A') count++;
      }
    }
    return count;
  }
  const cpus = JSON.parse(execFileSync('python3', ['-c', 'import os, json; print(json.dumps(sorted(os.sched_getaffinity(0))))'], { encoding: 'utf8' }));
  const cases = [
    ['one CPU', cpus.slice(0, 1)],
    ['three CPUs', cpus.slice(-3)],
  ];
  for (const [name, set] of cases) {
    it(`under taskset with ${name}: that many threads, each with its listening socket`, async (t) => {
      if (set.length < (name === 'one CPU' ? 1 : 3)) return t.skip(`this machine lets the tests use ${cpus.length} CPUs`);
      const srv = await start({ files: { 'pub/favicon.ico': 'i' }, prefix: ['taskset', '-c', set.join(',')] });
      assert.ok(srv.messages().includes(`networking threads: ${set.length} (the CPUs this process may use)`), srv.messages().join('\n'));
      assert.equal(listeningSockets(srv.httpPort), set.length);
      assert.equal(listeningSockets(srv.httpsPort), set.length);
    });
  }
  it('net_threads set: that many, whatever the mask', async () => {
    const srv = await start({ conf: { net_threads: 2 }, files: { 'pub/favicon.ico': 'i' }, prefix: ['taskset', '-c', String(cpus[0])] });
    assert.ok(srv.messages().includes('networking threads: 2 (net_threads)'), srv.messages().join('\n'));
    assert.equal(listeningSockets(srv.httpPort), 2);
  });
});
