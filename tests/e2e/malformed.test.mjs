// Bytes no polite client sends: broken request lines and headers, bad
// percent-encoding, paths that try to leave a mount, oversized bodies.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer } from './lib/server.mjs';
import { rawExchange, rawGet, parseResponse, get, icon } from './lib/client.mjs';

let srv;
let port;
before(async () => {
  srv = await startServer({
    files: {
      'pub/favicon.ico': icon('PUB'),
      'pub/x.txt': 'pub-x',
      'ab/favicon.ico': icon('AB'),
      'ab/hello.txt': 'hello from ab',
      'ab/sub/inner.txt': 'inner',
      'secret.txt': 'TOP-SECRET',
      'conf-copy.yaml': 'TOP-SECRET-CONF',
    },
  });
  port = srv.httpPort;
});
after(async () => { await srv?.close(); });

async function stillServing() {
  const res = await get(port, '/pub/x.txt');
  assert.equal(res.status, 200);
  assert.equal(res.text, 'pub-x');
}

describe('paths that leave a mount', () => {
  const targets = [
    '/ab/../secret.txt',
    '/ab/../../../../etc/passwd',
    '/ab/sub/../../secret.txt',
    '/ab/%2e%2e/secret.txt',
    '/ab/%2E%2E/%2E%2E/etc/passwd',
    '/ab/..%2fsecret.txt',
    '/ab/..%2F..%2Fetc%2Fpasswd',
    '/ab/..\\secret.txt',
    '/ab/..%5csecret.txt',
    '//etc/passwd',
    '/ab//etc/passwd',
    '/pub/../secret.txt',
    '/ab/../conf-copy.yaml',
    '/ab/../ab/../secret.txt',
  ];
  for (const target of targets) {
    it(`GET ${target} is not served from outside`, async () => {
      const { response } = await rawGet(port, target);
      assert.ok(response, 'the server answers');
      assert.notEqual(response.status, 200);
      assert.ok(!response.text.includes('TOP-SECRET'), 'working directory file leaked');
      assert.ok(!/root:.*:0:0:/.test(response.text), '/etc/passwd leaked');
    });
  }

  it('a directory path with a ".." element is refused with an empty body', async () => {
    const { response } = await rawGet(port, '/ab/../ab/sub/');
    assert.equal(response?.status, 400);
    assert.equal(response.body.length, 0);
  });

  it('a path that stays inside the mount is still served', async () => {
    const { response } = await rawGet(port, '/ab/hello.txt');
    assert.equal(response?.status, 200);
    assert.equal(response.text, 'hello from ab');
  });
});

describe('bad percent-encoding and NUL bytes', () => {
  const targets = ['/ab/hello.txt%00', '/ab/hello%00.txt', '/%00', '/pub/x.txt%00.png', '/ab/%zz', '/nothing%zz', '/ab/hello.txt%2', '/ab/%'];
  for (const target of targets) {
    it(`GET ${target} -> 400`, async () => {
      const { response } = await rawGet(port, target);
      assert.equal(response?.status, 400, response?.statusLine);
    });
  }
  it('the server goes on serving', stillServing);
});

describe('malformed requests', () => {
  const payloads = [
    ['garbage request line', 'GARBAGE\r\n\r\n'],
    ['method only', 'GET\r\n\r\n'],
    ['junk after the version', 'GET / HTTP/1.1 trailing\r\nHost: a\r\n\r\n'],
    ['unknown protocol', 'GET / FTP/1.0\r\nHost: a\r\n\r\n'],
    ['header line without a colon', 'GET /nothing HTTP/1.1\r\nHost: a\r\nNoColonHere\r\n\r\n'],
    ['blank inside a header name', 'GET /nothing HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n'],
    ['Content-Length not a number', 'POST /nothing HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n'],
    ['two different Content-Length values', 'POST /nothing HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab'],
    ['bad chunk size', 'POST /nothing HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n'],
    // What two servers in a row could read as different requests.
    ['Transfer-Encoding with Content-Length', 'POST /nothing HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n'],
    ['Content-Length after Transfer-Encoding', 'POST /nothing HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n'],
    ['a coding other than chunked', 'POST /nothing HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n'],
    ['chunked not the last coding', 'POST /nothing HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n'],
    ['two Transfer-Encoding fields', 'POST /nothing HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n'],
    ['Content-Length with a sign', 'POST /nothing HTTP/1.1\r\nHost: a\r\nContent-Length: +2\r\n\r\nab'],
    ['Content-Length overflowing', 'POST /nothing HTTP/1.1\r\nHost: a\r\nContent-Length: 18446744073709551617\r\n\r\n'],
    ['folded header line', 'GET /nothing HTTP/1.1\r\nHost: a\r\nX-Long: a\r\n b\r\n\r\n'],
    ['blank before the colon', 'GET /nothing HTTP/1.1\r\nHost : a\r\n\r\n'],
    ['bare LF line ends', 'GET /nothing HTTP/1.1\nHost: a\n\n'],
    ['bare CR inside a value', 'GET /nothing HTTP/1.1\r\nHost: a\rX: b\r\n\r\n'],
    ['control character in a value', 'GET /nothing HTTP/1.1\r\nHost: a\r\nX: a\x01b\r\n\r\n'],
    ['space in the target', 'GET /not hing HTTP/1.1\r\nHost: a\r\n\r\n'],
    ['HTTP/2.0 on the HTTP/1.1 request line', 'GET /nothing HTTP/2.0\r\nHost: a\r\n\r\n'],
    ['chunk data longer than its size', 'POST /nothing HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n'],
    ['bare LF after a chunk size', 'POST /nothing HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\nab\r\n0\r\n\r\n'],
    ['chunk size overflowing', 'POST /nothing HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000001\r\nab\r\n0\r\n\r\n'],
    ['Content-Length as a trailer', 'POST /nothing HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nContent-Length: 5\r\n\r\n'],
  ];
  for (const [name, payload] of payloads) {
    it(`${name}: 400 and the connection is closed`, async () => {
      const { response, closed } = await rawExchange(port, payload);
      assert.equal(response?.status, 400, response?.statusLine ?? 'no answer');
      assert.equal(closed, true, 'connection closed by the server');
    });
  }
  it('the server goes on serving', stillServing);

  it('a chunked body with extensions and trailers is read, and the next request after it answered', async () => {
    const payload = 'POST /nothing HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n'
      + '3;name="v"\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n'
      + 'GET /pub/x.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n';
    const { raw, closed } = await rawExchange(port, payload);
    const first = parseResponse(raw);
    assert.equal(first?.status, 410);
    const second = parseResponse(raw.subarray(raw.indexOf('\r\n\r\n') + 4 + first.body.length));
    assert.equal(second?.status, 200);
    assert.equal(second.text, 'pub-x');
    assert.equal(closed, true);
  });
});

describe('heads too large', () => {
  const cases = [
    ['over 64 KiB', `GET /nothing HTTP/1.1\r\nHost: a\r\nX-Big: ${'b'.repeat(64 * 1024)}\r\n\r\n`],
    ['over 100 fields', `GET /nothing HTTP/1.1\r\n${Array.from({ length: 101 }, (_, i) => `X-F${i}: v\r\n`).join('')}\r\n`],
  ];
  for (const [name, payload] of cases) {
    it(`${name}: 431 and the connection is closed`, async () => {
      const { response, closed } = await rawExchange(port, payload);
      assert.equal(response?.status, 431, response?.statusLine ?? 'no answer');
      assert.equal(closed, true);
    });
  }
  it('100 fields are still served', async () => {
    const fields = Array.from({ length: 98 }, (_, i) => `X-F${i}: v\r\n`).join('');
    const { response } = await rawExchange(port, `GET /pub/x.txt HTTP/1.1\r\nHost: a\r\n${fields}Connection: close\r\n\r\n`);
    assert.equal(response?.status, 200, response?.statusLine);
  });
});

describe('request size limit', () => {
  it('a body announced one byte over the limit is refused with 413 at once', async () => {
    const head = 'POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\nContent-Length: 524288001\r\n\r\n';
    const { response, closed } = await rawExchange(port, head + 'x'.repeat(4096), { timeoutMs: 10000 });
    assert.equal(response?.status, 413, response?.statusLine ?? 'no answer before the timeout');
    assert.equal(response.text, 'request too large');
    assert.equal(response.headers.connection?.toLowerCase(), 'close');
    assert.equal(closed, true);
  });

  it('a small body is not refused', async () => {
    const body = 'y'.repeat(1000);
    const { response } = await rawExchange(port, `POST /nothing HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`);
    assert.equal(response?.status, 410);
  });

  it('the server goes on serving', stillServing);
});

describe('missing Host header', () => {
  it('is served by the site pub', async () => {
    const { response } = await rawExchange(port, 'GET /pub/x.txt HTTP/1.1\r\nConnection: close\r\n\r\n');
    assert.equal(response?.status, 200);
    assert.equal(response.text, 'pub-x');
  });
});

describe('keep-alive', () => {
  // A first request of 512 bytes: the server's first read takes that much,
  // so over TLS the next requests stay behind in the TLS layer, which a
  // wait on the socket would not see.
  const first = 'GET /pub/x.txt HTTP/1.1\r\nHost: localhost\r\nX-Pad: ';
  const payload = `${first}${'p'.repeat(512 - first.length - 4)}\r\n\r\n`
    + 'GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n'
    + 'GET /ab/hello.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n';
  for (const [name, overTls] of [['HTTP', false], ['HTTPS', true]]) {
    it(`answers pipelined requests on one connection in order (${name})`, async () => {
      const { raw, closed } = await rawExchange(overTls ? srv.httpsPort : port, payload, { tls: overTls });
      const answers = [];
      for (let rest = raw; rest.length;) {
        const res = parseResponse(rest);
        assert.ok(res, `unparsable rest: ${rest.toString()}`);
        answers.push([res.status, res.text]);
        rest = rest.subarray(rest.indexOf('\r\n\r\n') + 4 + res.body.length);
      }
      assert.equal(answers.length, 3);
      assert.deepEqual(answers[0], [200, 'pub-x']);
      assert.equal(answers[1][0], 410);
      assert.deepEqual(answers[2], [200, 'hello from ab']);
      assert.equal(closed, true);
    });
  }
});
