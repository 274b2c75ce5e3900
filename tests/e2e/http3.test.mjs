// HTTP/3 on the HTTPS port's UDP side (`http3: true`): the same answers as
// over h2 for every kind of route, an upload, the announcement over TCP,
// the access log's protocol, certificates by server name, and datagrams
// that are not QUIC. The client is tools/h3-client (built with
// -DOSTRIVO_H3_CLIENT=ON, found beside the server or by OSTRIVO_H3_CLIENT_BIN).

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFile, execFileSync } from 'node:child_process';

import { startServer, BIN, freePort } from './lib/server.mjs';
import { h2Request, request, icon } from './lib/client.mjs';
import { waitFor } from './lib/wait.mjs';

const H3_CLIENT = process.env.OSTRIVO_H3_CLIENT_BIN ||
  path.join(path.dirname(BIN), 'tools', 'h3-client', 'h3-client');

// Small enough to be answered from memory; large enough (over 256 KiB) to
// be read from the disk while it is sent. Each 4-byte word holds its own
// offset, so a piece sent from the wrong place or twice shows.
function counted(size) {
  const b = Buffer.alloc(size);
  for (let at = 0; at + 4 <= size; at += 4) b.writeUInt32BE(at, at);
  return b;
}
const MID = counted(100 * 1024);
const BIG = counted(3 * 1024 * 1024 + 3);
const FILES = {
  'pub/favicon.ico': icon('PUB'),
  'pub/corp_en.txt': 'Two',
  'pub/5/title_en.txt': 'Product',
  'pub/5/0/en.txt': 'A part of the page. '.repeat(100),
  'pub/note.txt': 'a note\n',
  'pub/mid.bin': MID,
  'pub/big.bin': BIG,
  // A site of its own without an icon: its /favicon.ico is a 404.
  'nofav/pub/note.txt': 'other site\n',
};

/** Runs `h3-client fetch`; resolves with its JSON lines, one per URL. */
function fetchH3(srv, urls, { args = [], host = 'localhost', ca, connect = '127.0.0.1' } = {}) {
  const list = (Array.isArray(urls) ? urls : [urls]).map((u) => `https://${host}:${srv.httpsPort}${u}`);
  const trust = ca ? ['--ca', ca] : ['--ca', path.join(srv.wd, 'cert', 'localhost.crt')];
  return new Promise((resolve, reject) => {
    execFile(H3_CLIENT, ['fetch', ...trust, '--connect', connect, '--timeout', '10', '--body', ...args, ...list],
      { maxBuffer: 64 * 1024 * 1024, timeout: 30000 }, (err, stdout, stderr) => {
        const lines = stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
        if (lines.length !== list.length) return reject(new Error(`h3-client: ${err?.message ?? ''} ${stderr}`));
        resolve(lines.map((l) => ({
          ...l,
          body: Buffer.from(l.body_base64 ?? '', 'base64'),
          head: Object.fromEntries((l.headers ?? []).filter(([k]) => !k.startsWith(':'))),
        })));
      });
  });
}

before(() => {
  assert.ok(fs.existsSync(H3_CLIENT),
    `${H3_CLIENT} is missing: build with -DOSTRIVO_H3_CLIENT=ON (or set OSTRIVO_H3_CLIENT_BIN)`);
});

describe('the same answers over HTTP/3 as over HTTP/2', () => {
  let srv;
  before(async () => { srv = await startServer({ files: FILES, conf: { http2: true, http3: true } }); });
  after(async () => { await srv?.close(); });

  // Each answer must agree with h2's: status, the fields a handler sets,
  // and the body byte for byte.
  const CASES = [
    { path: '/pub/note.txt' },
    { path: '/pub/mid.bin' },
    { path: '/pub/big.bin' },
    { path: '/pub/big.bin', headers: { range: 'bytes=1000-2999' } },
    { path: '/favicon.ico' },
    { path: '/favicon.ico', host: 'nofav' },
    { path: '/nothing/here' },
    { path: '/page/en/5' },
    { path: '/fixed/css/page.css', headers: { 'accept-encoding': 'br' } },
    { path: '/pub/note.txt', method: 'HEAD' },
  ];
  const COMPARED = ['content-type', 'content-length', 'content-range', 'content-encoding', 'etag', 'last-modified', 'cache-control'];

  it('status, fields and exact bytes', async () => {
    for (const c of CASES) {
      const headers = { Host: c.host ?? 'localhost', ...(c.headers ?? {}) };
      const want = await h2Request(srv.httpsPort, { method: c.method, path: c.path, headers });
      const args = [];
      for (const [k, v] of Object.entries(c.headers ?? {})) args.push('-H', `${k}: ${v}`);
      if (c.method) args.push('--method', c.method);
      if (c.host) args.push('-H', `host: ${c.host}`);
      const [got] = await fetchH3(srv, c.path, { args });
      const what = `${c.method ?? 'GET'} ${c.host ?? ''}${c.path} ${JSON.stringify(c.headers ?? {})}`;
      assert.equal(got.error, undefined, `${what}: ${got.error}`);
      assert.equal(got.connection, 'QUIC 0x1, ALPN h3');
      assert.equal(got.status, want.status, what);
      for (const field of COMPARED) assert.equal(got.head[field], want.headers[field], `${what}: ${field}`);
      assert.ok(got.body.equals(want.body), `${what}: bodies differ (${got.body.length} and ${want.body.length} bytes)`);
      // Over HTTP/3 the announcement of HTTP/3 would say nothing new.
      assert.equal(got.head['alt-svc'], undefined, what);
    }
    // The statuses the table was made for are there.
    const statuses = new Set((await fetchH3(srv, ['/pub/big.bin', '/favicon.ico'], { args: ['-H', 'range: bytes=0-0'] }))
      .map((a) => a.status));
    assert.ok(statuses.has(206));
    const [missing] = await fetchH3(srv, '/favicon.ico', { args: ['-H', 'host: nofav'] });
    assert.equal(missing.status, 404);
    const [page] = await fetchH3(srv, '/page/en/5');
    assert.equal(page.status, 200);
    assert.match(page.body.toString(), /A part of the page\./);
  });

  it('many requests in flight on one connection each get their own answer', async () => {
    const urls = [];
    for (let i = 0; i < 40; i++) urls.push(i % 2 ? '/pub/mid.bin' : '/pub/note.txt');
    const answers = await fetchH3(srv, urls);
    answers.forEach((a, i) => {
      assert.equal(a.status, 200);
      assert.ok(a.body.equals(i % 2 ? MID : Buffer.from('a note\n')), `answer ${i}`);
    });
  });
});

describe('answers from the address the datagram came to', () => {
  // The server listens on every address (the default). The client's UDP
  // socket is connected to the address it was given, so it drops a reply
  // from any other: the kernel's own choice of source for 127.0.0.2 is
  // 127.0.0.1.
  let srv;
  before(async () => { srv = await startServer({ files: FILES, conf: { http3: true } }); });
  after(async () => { await srv?.close(); });

  const hasIPv6Loopback = Object.values(os.networkInterfaces()).flat().some((a) => a?.internal && a.address === '::1');
  for (const address of ['127.0.0.2', '::1']) {
    it(`a client that sends to ${address} gets its answers from there`, { skip: address === '::1' && !hasIPv6Loopback && 'no IPv6 loopback here' }, async () => {
      // Two answers: the second goes over the connection the handshake made.
      const lines = await fetchH3(srv, ['/pub/note.txt', '/pub/mid.bin'], { connect: address });
      assert.deepEqual(lines.map((l) => l.status), [200, 200], JSON.stringify(lines.map((l) => l.error)));
      assert.equal(lines[0].body.toString(), 'a note\n');
      assert.ok(lines[1].body.equals(MID), 'the larger answer came whole');
    });
  }
});

describe('an upload over HTTP/3', () => {
  let srv;
  before(async () => { srv = await startServer({ files: FILES, conf: { http2: true, http3: true } }); });
  after(async () => { await srv?.close(); });

  it('lands whole on the disk and is served back unchanged', async () => {
    const content = crypto.randomBytes(48 * 1024).toString('hex');  // 96 KiB of text
    const boundary = 'b0undary';
    const body = `--${boundary}\r\nContent-Disposition: form-data; name="file0"; filename="over h3.txt"\r\n\r\n` +
      `${content}\r\n--${boundary}--\r\n`;
    const [res] = await fetchH3(srv, '/upload', {
      args: ['--method', 'POST', '--data', body, '-H', `content-type: multipart/form-data; boundary=${boundary}`],
    });
    assert.equal(res.status, 200, res.body.toString());
    const answer = JSON.parse(res.body.toString());
    assert.equal(answer.ret, 'OK');
    assert.equal(answer.name, 'over_h3.txt');
    assert.equal(fs.readFileSync(path.join(srv.wd, answer.path), 'utf8'), content);
    const [back] = await fetchH3(srv, `/${answer.path.split('/').map(encodeURIComponent).join('/')}`);
    assert.equal(back.status, 200);
    assert.equal(back.body.toString(), content);
  });
});

describe('the announcement and the log', () => {
  it('HTTPS answers over TCP carry Alt-Svc with the port when http3 is on, and only then', async () => {
    for (const http3 of [true, false]) {
      const srv = await startServer({ files: FILES, conf: { http2: true, http3 } });
      try {
        const want = http3 ? `h3=":${srv.httpsPort}"; ma=86400` : undefined;
        const overH2 = await h2Request(srv.httpsPort, { path: '/pub/note.txt' });
        const overTls = await request(srv.httpsPort, { path: '/nothing', tlsOptions: { servername: 'localhost' } });
        const plain = await request(srv.httpPort, { path: '/pub/note.txt' });
        assert.equal(overH2.headers['alt-svc'], want, `h2, http3: ${http3}`);
        assert.equal(overTls.headers['alt-svc'], want, `HTTP/1.1 over TLS, http3: ${http3}`);
        // The plain port is no origin that h3 could stand for.
        assert.equal(plain.headers['alt-svc'], undefined);
      } finally {
        await srv.close();
      }
    }
  });

  it('the access log line says HTTP/3', async () => {
    const srv = await startServer({ files: FILES, conf: { http3: true, access_log: 'access.log' } });
    try {
      const [res] = await fetchH3(srv, '/pub/note.txt?from=h3');
      assert.equal(res.status, 200);
      const file = path.join(srv.wd, 'access.log');
      const line = await waitFor(() => fs.existsSync(file) && fs.readFileSync(file, 'utf8').split('\n').find((l) => l.includes('from=h3')),
        10000, 'the access line');
      assert.match(line, new RegExp(String.raw`^localhost:${srv.httpsPort} 127\.0\.0\.1 - - \[[^\]]+\] "GET /pub/note\.txt\?from=h3 HTTP/3" 200 7 `));
      await srv.waitForLog(/^\[http\] 200 \| .* \| 127\.0\.0\.1 \| GET \/pub\/note\.txt$/);
    } finally {
      await srv.close();
    }
  });
});

describe('certificates by server name', () => {
  let srv;
  let dir;
  before(async () => {
    // The default pair also names unknown.test, so that a client can check
    // it got the default pair for a name without one of its own.
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-h3-cert-'));
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
      '-keyout', path.join(dir, 'localhost.key'), '-out', path.join(dir, 'localhost.crt'), '-days', '2',
      '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost,DNS:unknown.test'], { stdio: 'ignore' });
    srv = await startServer({
      files: {
        ...FILES,
        'cert/localhost.crt': fs.readFileSync(path.join(dir, 'localhost.crt')),
        'cert/localhost.key': fs.readFileSync(path.join(dir, 'localhost.key')),
      },
      certs: ['other.test'],
      conf: { http3: true },
    });
  });
  after(async () => {
    await srv?.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('a name with a pair of its own gets it; an unknown name gets the default pair', async () => {
    const otherCa = path.join(srv.wd, 'cert', 'other.test.crt');
    const defaultCa = path.join(srv.wd, 'cert', 'localhost.crt');
    const cases = [
      { host: 'other.test', ca: otherCa, ok: true },
      { host: 'other.test', ca: defaultCa, ok: false },
      { host: 'unknown.test', ca: defaultCa, ok: true },
      { host: 'unknown.test', ca: otherCa, ok: false },
      { host: 'localhost', ca: defaultCa, ok: true },
    ];
    for (const c of cases) {
      const [res] = await fetchH3(srv, '/pub/note.txt', { host: c.host, ca: c.ca });
      if (c.ok) {
        assert.equal(res.error, undefined, `${c.host}: ${res.error}`);
        assert.equal(res.status, 200, c.host);
      } else {
        assert.ok(res.error, `${c.host} verified against ${path.basename(c.ca)}`);
        assert.notEqual(res.status, 200);
        assert.match(res.error, /certificate|TLS|verif/i);
      }
    }
  });
});

/** A self-signed pair for localhost with a key of `kind`, into dir. */
function pairOf(dir, kind) {
  fs.mkdirSync(dir, { recursive: true });
  const key = { rsa: ['rsa:2048'], ec: ['ec', '-pkeyopt', 'ec_paramgen_curve:P-256'], ed25519: ['ed25519'] }[kind];
  execFileSync('openssl', ['req', '-x509', '-newkey', ...key, '-nodes', '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=DNS:localhost', '-keyout', path.join(dir, 'localhost.key'), '-out', path.join(dir, 'localhost.crt')],
  { stdio: 'ignore' });
  return { crt: fs.readFileSync(path.join(dir, 'localhost.crt')), key: fs.readFileSync(path.join(dir, 'localhost.key')) };
}

describe('the pairs the HTTPS port serves', () => {
  let dir;
  before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-h3-keys-')); });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  it('serves RSA, ECDSA and Ed25519 keys', async () => {
    for (const kind of ['rsa', 'ec', 'ed25519']) {
      const pair = pairOf(path.join(dir, kind), kind);
      const srv = await startServer({ files: { ...FILES, 'cert/localhost.crt': pair.crt, 'cert/localhost.key': pair.key }, certs: [], conf: { http3: true } });
      try {
        const [res] = await fetchH3(srv, '/pub/note.txt', { ca: path.join(dir, kind, 'localhost.crt') });
        assert.equal(res.error, undefined, `${kind}: ${res.error}`);
        assert.equal(res.status, 200, kind);
      } finally {
        await srv.close();
      }
    }
  });

  it('a pair replaced under its name is served after SIGHUP', async () => {
    const first = pairOf(path.join(dir, 'first'), 'ec');
    const srv = await startServer({ files: { ...FILES, 'cert/localhost.crt': first.crt, 'cert/localhost.key': first.key }, certs: [], conf: { http3: true } });
    try {
      const [before] = await fetchH3(srv, '/pub/note.txt', { ca: path.join(dir, 'first', 'localhost.crt') });
      assert.equal(before.status, 200, before.error);
      const second = pairOf(path.join(dir, 'second'), 'ec');
      fs.writeFileSync(path.join(srv.wd, 'cert/localhost.crt'), second.crt);
      fs.writeFileSync(path.join(srv.wd, 'cert/localhost.key'), second.key);
      const since = srv.mark();
      srv.child.kill('SIGHUP');
      await srv.waitForLog(/^SIGHUP: certificate cache dropped/, 5000, since);
      const [renewed] = await fetchH3(srv, '/pub/note.txt', { ca: path.join(dir, 'second', 'localhost.crt') });
      assert.equal(renewed.error, undefined, renewed.error);
      assert.equal(renewed.status, 200);
      const [old] = await fetchH3(srv, '/pub/note.txt', { ca: path.join(dir, 'first', 'localhost.crt') });
      assert.ok(old.error, 'the old pair is no longer served');
    } finally {
      await srv.close();
    }
  });
});

describe('datagrams that are not QUIC', () => {
  let srv;
  before(async () => { srv = await startServer({ files: FILES, conf: { http3: true } }); });
  after(async () => { await srv?.close(); });

  it('are ignored, and a client still gets its answers meanwhile', async () => {
    const socket = dgram.createSocket('udp4');
    const send = (buf) => new Promise((resolve) => socket.send(buf, srv.httpsPort, '127.0.0.1', () => resolve()));
    try {
      // Bounded: a few hundred datagrams of every shape, loopback only.
      const junk = [Buffer.alloc(0), Buffer.from([0]), Buffer.alloc(1200, 0xff), Buffer.alloc(1300, 0xc0)];
      for (let i = 0; i < 300; i++) junk.push(crypto.randomBytes(1 + (i * 37) % 1400));
      // Long headers of a version nobody speaks, and short ones for no connection.
      const unknownVersion = Buffer.alloc(1200);
      unknownVersion.set([0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0]);
      junk.push(unknownVersion, Buffer.concat([Buffer.from([0x40]), crypto.randomBytes(60)]));
      const answer = fetchH3(srv, ['/pub/note.txt', '/pub/mid.bin']);
      for (const j of junk) await send(j);
      const [note, mid] = await answer;
      assert.equal(note.status, 200, note.error);
      assert.ok(mid.body.equals(MID));
      const [after] = await fetchH3(srv, '/pub/note.txt');
      assert.equal(after.status, 200);
      assert.equal(after.body.toString(), 'a note\n');
    } finally {
      socket.close();
    }
    assert.equal(srv.exitInfo, null, 'the server still runs');
  });
});

// A site for the change streams of live preview (they need the content snapshot).
const PREVIEW_FILES = {
  'shop/corp_en.txt': 'Shop',
  'shop/favicon.ico': 'ico',
  'shop/5/title_en.txt': 'Widget',
  'shop/5/0/en.txt': 'first text',
};
const PREVIEW = `/_preview?path=${encodeURIComponent('/page/en/5')}`;
const openedPreview = /^\[http\] 200 \| .* \| 127\.0\.0\.1 \| GET \/_preview$/;

describe('streams of events over HTTP/3', () => {
  it('a change stream tells of an edit, then ends', async () => {
    const srv = await startServer({ files: PREVIEW_FILES, conf: { http3: true, live_preview: true } });
    try {
      const [page] = await fetchH3(srv, '/page/en/5', { args: ['-H', 'host: shop'] });
      assert.equal(page.status, 200);
      const since = srv.mark();
      const stream = fetchH3(srv, PREVIEW, { args: ['-H', 'host: shop'] });
      await srv.waitForLog(openedPreview, 10000, since);
      fs.writeFileSync(path.join(srv.wd, 'shop/5/0/en.txt'), 'second text');
      const [events] = await stream;
      assert.equal(events.error, undefined, events.error);
      assert.equal(events.status, 200);
      assert.match(events.head['content-type'], /^text\/event-stream/);
      assert.match(events.body.toString(), /^retry: /m);
      assert.equal(events.body.toString().match(/^event: /gm)?.length, 1, events.body.toString());
    } finally {
      await srv.close();
    }
  });

  it('the idle time limit ends a quiet stream', async () => {
    const srv = await startServer({ files: PREVIEW_FILES, conf: { http3: true, live_preview: true, idle_timeout: 1 } });
    try {
      await fetchH3(srv, '/page/en/5', { args: ['-H', 'host: shop'] });
      const [quiet] = await fetchH3(srv, PREVIEW, { args: ['-H', 'host: shop'] });
      assert.equal(quiet.error, undefined, quiet.error);
      assert.equal(quiet.status, 200);
      assert.doesNotMatch(quiet.body.toString(), /^event: /m);
    } finally {
      await srv.close();
    }
  });
});

/** A socket of ours on loopback, with the datagrams it gets collected. */
async function udpPeer() {
  const socket = dgram.createSocket('udp4');
  const got = [];
  socket.on('message', (msg, rinfo) => got.push({ msg, port: rinfo.port }));
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  return {
    socket,
    got,
    port: socket.address().port,
    send: (buf, port) => new Promise((resolve) => socket.send(buf, port, '127.0.0.1', () => resolve())),
    close: () => socket.close(),
  };
}

describe('packets for no connection', () => {
  let srv;
  before(async () => { srv = await startServer({ files: FILES, conf: { http3: true } }); });
  after(async () => { await srv?.close(); });

  it('a short header for an unknown connection gets a stateless reset, smaller than what it answers', async () => {
    const peer = await udpPeer();
    try {
      const packet = Buffer.concat([Buffer.from([0x43]), crypto.randomBytes(16), crypto.randomBytes(60)]);
      await peer.send(packet, srv.httpsPort);
      const [reset] = await waitFor(() => peer.got.length > 0 && peer.got, 5000, 'a stateless reset');
      // It looks like a short-header packet (RFC 9000, 10.3), one byte shorter at most.
      assert.equal(reset.msg[0] & 0xc0, 0x40);
      assert.ok(reset.msg.length < packet.length && reset.msg.length >= 21, `${reset.msg.length} bytes`);
      // The same id gets the same token (its last 16 bytes), from the process's key.
      await peer.send(packet, srv.httpsPort);
      const again = await waitFor(() => peer.got.length > 1 && peer.got[1], 5000, 'a second reset');
      assert.deepEqual(again.msg.subarray(-16), reset.msg.subarray(-16));
    } finally {
      peer.close();
    }
  });

  it('a long header of a version nobody speaks gets a Version Negotiation naming QUIC v1', async () => {
    const peer = await udpPeer();
    try {
      const probe = Buffer.alloc(1200);
      probe.set([0xc0, 0x0a, 0x1a, 0x2a, 0x3a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 4, 9, 9, 9, 9]);
      await peer.send(probe, srv.httpsPort);
      const [vn] = await waitFor(() => peer.got.length > 0 && peer.got, 5000, 'a Version Negotiation');
      assert.equal(vn.msg[0] & 0x80, 0x80);
      assert.equal(vn.msg.readUInt32BE(1), 0, 'version 0');
      // Its ids are the probe's, the other way round, then the versions.
      assert.deepEqual([...vn.msg.subarray(5, 10)], [4, 9, 9, 9, 9]);
      assert.deepEqual([...vn.msg.subarray(10, 19)], [8, 1, 2, 3, 4, 5, 6, 7, 8]);
      assert.equal(vn.msg.readUInt32BE(19), 1);
      // A datagram smaller than an Initial is not answered: it could amplify.
      const before = peer.got.length;
      await peer.send(probe.subarray(0, 100), srv.httpsPort);
      const [note] = await fetchH3(srv, '/pub/note.txt');  // a round trip later
      assert.equal(note.status, 200);
      assert.equal(peer.got.length, before);
    } finally {
      peer.close();
    }
  });
});

describe('a flood of Initials', () => {
  it('past 64 handshakes at once new clients get a Retry, and a real one still connects through it', async () => {
    const srv = await startServer({ files: FILES, conf: { http3: true, net_threads: 1 } });
    const catcher = await udpPeer();
    const flood = await udpPeer();
    try {
      // Real first Initials, each of its own connection (one per host name),
      // caught on a socket of ours instead of a server.
      // (The client opens 30 connections at a time: three runs side by side.)
      await Promise.all([0, 1, 2].map((run) => {
        const hosts = [];
        for (let i = 0; i < 30; i++) hosts.push(`https://h${run}-${i}.test:${catcher.port}/`);
        return new Promise((resolve) => execFile(H3_CLIENT, ['fetch', '--insecure', '--connect', '127.0.0.1', '--timeout', '1', ...hosts],
          { timeout: 30000 }, () => resolve()));
      }));
      const initials = [];
      const seen = new Set();
      for (const { msg } of catcher.got) {
        const id = msg.subarray(6, 6 + msg[5]).toString('hex');
        if ((msg[0] & 0xf0) === 0xc0 && !seen.has(id)) { seen.add(id); initials.push(msg); }
      }
      assert.ok(initials.length >= 66, `${initials.length} distinct Initials`);
      // 64 handshakes left open (their client never answers) ...
      for (const initial of initials.slice(0, 64)) await flood.send(initial, srv.httpsPort);
      await waitFor(() => new Set(flood.got.map((g) => g.msg.subarray(6, 6 + g.msg[5]).toString('hex'))).size >= 1 &&
        flood.got.length >= 64, 10000, 'the server to answer the first 64');
      const answered = flood.got.length;
      // ... and the next one is asked to prove its address.
      await flood.send(initials[65], srv.httpsPort);
      const retry = await waitFor(() => flood.got.slice(answered).find((g) => (g.msg[0] & 0xf0) === 0xf0), 5000, 'a Retry');
      assert.ok(retry.msg.length < 200, 'a Retry is small: it amplifies nothing');
      // A real client follows the Retry with its token and is served.
      const [res] = await fetchH3(srv, '/pub/note.txt');
      assert.equal(res.error, undefined, res.error);
      assert.equal(res.status, 200);
    } finally {
      catcher.close();
      flood.close();
      await srv.close();
    }
  });
});

describe('the connection budget', () => {
  it('counts a QUIC connection for its client, and can close it to make room', async () => {
    const srv = await startServer({ files: PREVIEW_FILES, conf: { http3: true, live_preview: true, client_max_connections: 1 } });
    try {
      await fetchH3(srv, '/page/en/5', { args: ['-H', 'host: shop'] });
      const since = srv.mark();
      // A stream of events: its connection waits, and is this client's one.
      const stream = fetchH3(srv, PREVIEW, { args: ['-H', 'host: shop'] });
      await srv.waitForLog(openedPreview, 10000, since);
      // The same client over TCP: the QUIC connection makes room for it.
      const res = await request(srv.httpPort, { path: '/favicon.ico', headers: { Host: 'shop' } });
      assert.equal(res.status, 200);
      const [events] = await stream;
      assert.doesNotMatch(events.body.toString(), /^event: /m);
      assert.ok(events.error, 'the stream ended with its connection');
    } finally {
      await srv.close();
    }
  });
});

describe('start and shutdown', () => {
  it('a UDP port another program holds stops the start, like a TCP one', async () => {
    // A port free over TCP whose UDP side a socket of ours holds.
    let blocker;
    let port;
    for (let tries = 0; !blocker && tries < 20; tries++) {
      port = await freePort();
      const socket = dgram.createSocket({ type: 'udp6' });
      blocker = await new Promise((resolve) => {
        socket.once('error', () => { socket.close(); resolve(null); });
        socket.bind(port, '::', () => resolve(socket));
      });
    }
    try {
      const srv = await startServer({ files: FILES, conf: { https: port, http3: true }, waitReady: false, takenPorts: [port] });
      const exit = await srv.exited;
      await srv.close();
      const msgs = srv.messages();
      assert.deepEqual(exit, { code: 1, signal: null }, msgs.join('\n'));
      const lines = msgs.filter((m) => /cannot listen/.test(m));
      assert.equal(lines.length, 1, msgs.join('\n'));
      assert.match(lines[0], new RegExp(`^https: cannot listen on :${port}: Address already in use over UDP \\(HTTP/3\\); another program holds the port \\(see which with \`sudo ss -lunp 'sport = :${port}'\`\\).*; the server does not start$`));
      assert.ok(!msgs.includes('######### ready ##########'));
    } finally {
      blocker.close();
    }
  });

  it('shutdown ends an open stream of events and the server exits in order', async () => {
    const srv = await startServer({ files: PREVIEW_FILES, conf: { http3: true, live_preview: true } });
    try {
      await fetchH3(srv, '/page/en/5', { args: ['-H', 'host: shop'] });
      const since = srv.mark();
      const stream = fetchH3(srv, PREVIEW, { args: ['-H', 'host: shop'] });
      await srv.waitForLog(openedPreview, 10000, since);
      const code = await srv.stop();
      assert.equal(code, 0);
      const [events] = await stream;
      // Ended by the server: the answer is whole, with no change in it.
      assert.equal(events.status, 200);
      assert.equal(events.error, undefined, events.error);
      assert.doesNotMatch(events.body.toString(), /^event: /m);
      const msgs = srv.messages();
      assert.ok(msgs.includes('Service shut down gracefully'), msgs.join('\n'));
      assert.ok(!msgs.some((m) => /shutdown err/i.test(m)), msgs.join('\n'));
    } finally {
      await srv.close();
    }
  });
});
