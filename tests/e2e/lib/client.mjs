// Small independent clients: node:http for ordinary requests (it lets us set
// any Host value), raw sockets for bytes that a real client would never send,
// node:tls for handshakes with a chosen server name. Also fixture bytes and
// the digest the tests compute expected names and passwords with.

import crypto from 'node:crypto';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import tls from 'node:tls';

import { h3Request } from './h3.mjs';

/**
 * One HTTP request on a fresh connection.
 * Returns { status, headers, body: Buffer, text }.
 */
export function request(port, { method = 'GET', path = '/', headers = {}, body, tlsOptions } = {}) {
  const mod = tlsOptions ? https : http;
  return new Promise((resolve, reject) => {
    const req = mod.request({
      host: '127.0.0.1',
      port,
      method,
      path,
      headers,
      agent: false,
      ...(tlsOptions ? { rejectUnauthorized: false, ...tlsOptions } : {}),
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const buf = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, body: buf, text: buf.toString('utf8') });
      });
      res.on('error', reject);
    });
    req.setTimeout(10000, () => req.destroy(new Error(`${method} ${path}: no answer within 10 s`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

/**
 * One HTTP/2 request on a fresh connection to the HTTPS port (Node's http2
 * module, ALPN "h2" only). Returns what request() returns, plus `protocol`.
 * A Host header becomes the :authority pseudo-header. With `onData` the
 * body goes to it piece by piece instead of being kept.
 */
export function h2Request(port, { method = 'GET', path = '/', headers = {}, body, onData } = {}) {
  return new Promise((resolve, reject) => {
    const fields = {};
    let authority = 'localhost';
    for (const [name, value] of Object.entries(headers)) {
      if (name.toLowerCase() === 'host') authority = value;
      else fields[name.toLowerCase()] = value;
    }
    const session = http2.connect(`https://127.0.0.1:${port}`, {
      rejectUnauthorized: false, servername: 'localhost', ALPNProtocols: ['h2'],
    });
    const fail = (err) => { session.destroy(); reject(err); };
    session.on('error', fail);
    const timer = setTimeout(() => fail(new Error(`${method} ${path}: no answer within 10 s over h2`)), 10000);
    const stream = session.request({ ':method': method, ':path': path, ':authority': authority, ...fields },
      { endStream: body === undefined });
    let status = 0;
    let head = {};
    stream.on('response', (h) => {
      status = h[':status'];
      head = Object.fromEntries(Object.entries(h).filter(([k]) => !k.startsWith(':')));
    });
    const chunks = [];
    stream.on('data', (c) => (onData ? onData(c) : chunks.push(c)));
    stream.on('end', () => {
      clearTimeout(timer);
      const buf = Buffer.concat(chunks);
      session.close();
      resolve({ status, headers: head, body: buf, text: buf.toString('utf8'), protocol: 'h2' });
    });
    stream.on('error', fail);
    if (body !== undefined) stream.end(body);
  });
}

/**
 * The protocols the shared suites run over, each as one way to send a
 * request to a server started with PROTOCOLS_CONF (`http2: true, http3:
 * true`): HTTP/1.1 on the plain port, HTTP/2 on the HTTPS port, HTTP/3 on
 * the HTTPS port's UDP twin (lib/h3.mjs). `secureRequest` sends over
 * HTTPS, for routes that refuse plain HTTP: HTTP/1.1 over TLS, HTTP/2 or
 * HTTP/3.
 */
export const PROTOCOLS = [
  {
    name: 'HTTP/1.1',
    request: (srv, options) => request(srv.httpPort, options),
    secureRequest: (srv, options) => request(srv.httpsPort, { ...options, tlsOptions: { servername: 'localhost' } }),
    stream: (srv, options, onData) => streamRequest(srv.httpPort, options, onData),
  },
  {
    name: 'HTTP/2',
    request: (srv, options) => h2Request(srv.httpsPort, options),
    secureRequest: (srv, options) => h2Request(srv.httpsPort, options),
    stream: (srv, options, onData) => h2Request(srv.httpsPort, { ...options, onData }),
  },
  {
    name: 'HTTP/3',
    request: (srv, options) => h3Request(srv.httpsPort, options),
    secureRequest: (srv, options) => h3Request(srv.httpsPort, options),
    stream: (srv, options, onData) => h3Request(srv.httpsPort, { ...options, onData }),
  },
];

/** The settings of a server that every entry of PROTOCOLS can reach. */
export const PROTOCOLS_CONF = { http2: true, http3: true };

/**
 * A GET whose body is handed to `onData` piece by piece as it arrives, never
 * kept. Resolves with { status, headers } at its end.
 */
export function streamRequest(port, { path = '/', headers = {} } = {}, onData) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path, headers, agent: false }, (res) => {
      res.on('data', onData);
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers }));
      res.on('error', reject);
    }).on('error', reject);
  });
}

/** GET with a chosen Host value. */
export function get(port, path, host = 'localhost', headers = {}) {
  return request(port, { path, headers: { Host: host, ...headers } });
}

/** Parse the first HTTP response in `buf`. */
export function parseResponse(buf) {
  const sep = buf.indexOf('\r\n\r\n');
  if (sep < 0) return null;
  const head = buf.subarray(0, sep).toString('latin1').split('\r\n');
  const m = /^HTTP\/1\.[01] (\d{3})/.exec(head[0]);
  if (!m) return null;
  const headers = {};
  for (const line of head.slice(1)) {
    const i = line.indexOf(':');
    if (i > 0) headers[line.slice(0, i).trim().toLowerCase()] = line.slice(i + 1).trim();
  }
  let body = buf.subarray(sep + 4);
  if (headers['content-length'] !== undefined) {
    body = body.subarray(0, Number(headers['content-length']));
  }
  return { status: Number(m[1]), statusLine: head[0], headers, body, text: body.toString('utf8') };
}

/**
 * Write raw bytes, read until the server closes the connection or `timeoutMs`
 * passes. Returns { raw, closed, response } where `response` is the parsed
 * first response (or null). With `tls`, over a TLS connection to the HTTPS
 * port; the bytes go out in one record.
 */
export function rawExchange(port, payload, { timeoutMs = 5000, endAfterWrite = false, tls: overTls = false } = {}) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let done = false;
    const sock = overTls
      ? tls.connect({ port, host: '127.0.0.1', servername: 'localhost', rejectUnauthorized: false })
      : net.connect({ port, host: '127.0.0.1' });
    const finish = (closed) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      sock.destroy();
      const raw = Buffer.concat(chunks);
      resolve({ raw, closed, response: parseResponse(raw) });
    };
    const timer = setTimeout(() => finish(false), timeoutMs);
    sock.on(overTls ? 'secureConnect' : 'connect', () => {
      sock.write(payload);
      if (endAfterWrite) sock.end();
    });
    sock.on('data', (c) => chunks.push(c));
    sock.on('end', () => finish(true));
    sock.on('close', () => finish(true));
    sock.on('error', (err) => {
      // A reset after the answer was sent still counts as "closed by the server".
      if (chunks.length) finish(true); else if (!done) { done = true; clearTimeout(timer); reject(err); }
    });
  });
}

/** GET `target` exactly as written (no client library tidies it), then Connection: close. */
export function rawGet(port, target, host = 'localhost') {
  return rawExchange(port, `GET ${target} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
}

/**
 * TLS handshake to the HTTPS port, then one GET `path` over it (Host: `host`,
 * else the server name).
 * Resolves { ok: true, cert, alpn, protocol, response } or { ok: false, error }.
 */
export function tlsProbe(port, { servername, host, path = '/', alpn, minVersion, maxVersion, ciphers } = {}) {
  return new Promise((resolve) => {
    const opts = {
      host: '127.0.0.1',
      port,
      rejectUnauthorized: false,
      ...(servername !== undefined ? { servername } : {}),
      ...(alpn ? { ALPNProtocols: alpn } : {}),
      ...(minVersion ? { minVersion } : {}),
      ...(maxVersion ? { maxVersion } : {}),
      ...(ciphers ? { ciphers } : {}),
    };
    let settled = false;
    const chunks = [];
    const sock = tls.connect(opts);
    const done = (v) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      sock.destroy();
      resolve(v);
    };
    const timer = setTimeout(() => done({ ok: false, error: new Error('TLS probe timed out') }), 10000);
    let info = null;
    sock.on('secureConnect', () => {
      const cert = sock.getPeerCertificate();
      info = { ok: true, cert, alpn: sock.alpnProtocol, protocol: sock.getProtocol() };
      sock.write(`GET ${path} HTTP/1.1\r\nHost: ${host ?? (servername || 'localhost')}\r\nConnection: close\r\n\r\n`);
    });
    sock.on('data', (c) => chunks.push(c));
    sock.on('end', () => done({ ...info, response: parseResponse(Buffer.concat(chunks)) }));
    sock.on('close', () => {
      if (info) done({ ...info, response: parseResponse(Buffer.concat(chunks)) });
      else done({ ok: false, error: new Error('connection closed during handshake') });
    });
    sock.on('error', (error) => {
      if (info) done({ ...info, response: parseResponse(Buffer.concat(chunks)) });
      else done({ ok: false, error });
    });
  });
}

export const CORS_HEADERS = {
  'access-control-allow-origin': '*',
  'access-control-allow-credentials': 'true',
  'access-control-allow-headers':
    'Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, Cache-Control, X-Requested-With',
  'access-control-allow-methods': 'POST, OPTIONS, GET, PUT',
};

/** A tiny but well-formed .ico (one 1x1 image) followed by a marker, so files can be told apart. */
export function icon(marker) {
  const header = Buffer.from([0, 0, 1, 0, 1, 0]);
  const dirEntry = Buffer.alloc(16);
  dirEntry.writeUInt8(1, 0); // width
  dirEntry.writeUInt8(1, 1); // height
  dirEntry.writeUInt16LE(1, 4); // planes
  dirEntry.writeUInt16LE(32, 6); // bits per pixel
  const bmp = Buffer.alloc(40 + 4 + 4);
  bmp.writeUInt32LE(40, 0);
  bmp.writeInt32LE(1, 4);
  bmp.writeInt32LE(2, 8);
  bmp.writeUInt16LE(1, 12);
  bmp.writeUInt16LE(32, 14);
  dirEntry.writeUInt32LE(bmp.length, 8);
  dirEntry.writeUInt32LE(header.length + dirEntry.length, 12);
  return Buffer.concat([header, dirEntry, bmp, Buffer.from(marker)]);
}

/** WebP bytes for image fixtures. */
export const WEBP = Buffer.from('RIFF\x1a\x00\x00\x00WEBPVP8L\x0d\x00\x00\x00/\x00\x00\x00\x10\x07\x10\x11\x11\x88\x88\xfe\x07\x00', 'latin1');

/** The hex SHA-256 digest of a text. */
export function sha256(text) {
  return crypto.createHash('sha256').update(text).digest('hex');
}
