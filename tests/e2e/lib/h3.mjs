// HTTP/3 for the suites, through tools/h3-client's serve mode: one client
// process per test process, started on first use, keeping one QUIC
// connection per host and port with many requests on it at once. Requests
// go to https://localhost:<port> at 127.0.0.1 (the certificate is not
// checked, as the HTTP/2 client does not check it either).
//
//   const res = await h3Request(port, { path: '/pub/x.txt' });       // like request() of client.mjs
//   await h3Request(port, { path: '/events', onData: (chunk) => ... });
//   await h3Request(port, { method: 'POST', path: '/upload', bodyFile: '/tmp/big' });  // read as it goes
//   const up = h3Open(port, { method: 'POST', path: '/upload' }); await up.write(bytes); up.cancel();

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { REPO } from './server.mjs';

export const H3_CLIENT = process.env.H3_CLIENT_BIN || path.join(REPO, 'build', 'tools', 'h3-client', 'h3-client');

// Fields HTTP/3 does not carry (they belong to a connection, not a request).
const CONNECTION_FIELDS = new Set(['connection', 'keep-alive', 'proxy-connection', 'transfer-encoding', 'upgrade']);

/** Request fields as [name, value] pairs in lower case, and the authority a Host field names. */
function requestFields(headers) {
  let authority = null;
  const pairs = [];
  for (const [name, value] of Object.entries(headers)) {
    const lower = name.toLowerCase();
    if (lower === 'host') authority = String(value);
    else if (!CONNECTION_FIELDS.has(lower)) {
      for (const v of Array.isArray(value) ? value : [value]) pairs.push([lower, String(v)]);
    }
  }
  return { authority, pairs };
}

/** Answer fields as node's clients give them: lower-case names, repeats joined by ", ", set-cookie a list. */
function answerFields(pairs) {
  const out = {};
  for (const [name, value] of pairs) {
    if (name === 'set-cookie') (out[name] ??= []).push(value);
    else out[name] = name in out ? `${out[name]}, ${value}` : value;
  }
  return out;
}

class ServeProcess {
  constructor() {
    this.child = spawn(H3_CLIENT, ['serve', '--insecure', '--connect', '127.0.0.1', '--timeout', '10'], {
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.nextId = 1;
    this.waiting = new Map();  // id -> { onLine, fail }
    this.stderr = '';
    this.child.stderr.on('data', (c) => { this.stderr = (this.stderr + c).slice(-4000); });
    this.child.on('error', (err) => this.failAll(err));
    this.child.on('exit', (code, signal) => {
      this.failAll(new Error(`h3-client serve ended (${signal ?? code}): ${this.stderr.trim()}`));
      if (current === this) current = null;
    });
    this.child.stdin.on('error', () => { /* the exit handler says why */ });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      let msg;
      try { msg = JSON.parse(line); } catch { return; }
      this.waiting.get(msg.id)?.onLine(msg);
    });
    this.idle();
  }

  // The process keeps the test process alive only while a request waits.
  idle() {
    for (const s of [this.child, this.child.stdin, this.child.stdout, this.child.stderr]) s.unref?.();
  }

  busy() {
    for (const s of [this.child, this.child.stdin, this.child.stdout, this.child.stderr]) s.ref?.();
  }

  failAll(err) {
    for (const { fail } of this.waiting.values()) fail(err);
    this.waiting.clear();
  }

  /** Sends one line; resolves once the pipe took it (back-pressure for big bodies). */
  send(msg) {
    return new Promise((resolve) => {
      if (this.child.stdin.write(`${JSON.stringify(msg)}\n`)) resolve();
      else this.child.stdin.once('drain', resolve);
    });
  }

  start(msg, onLine, fail) {
    const id = this.nextId++;
    this.waiting.set(id, {
      onLine: (line) => {
        if (line.end) this.finish(id);
        onLine(line);
      },
      fail: (err) => { this.finish(id); fail(err); },
    });
    this.busy();
    this.send({ id, ...msg });
    return id;
  }

  finish(id) {
    this.waiting.delete(id);
    if (this.waiting.size === 0) this.idle();
  }
}

let current = null;
process.on('exit', () => { current?.child.kill('SIGTERM'); });

function client() {
  if (!current) {
    if (!fs.existsSync(H3_CLIENT)) throw new Error(`no h3-client at ${H3_CLIENT} (bash scripts/build.sh builds it)`);
    current = new ServeProcess();
  }
  return current;
}

/**
 * One request over HTTP/3, with a body sent as it is open (`h3Open`).
 * Returns { id, head: Promise<{status, headers}>, answer: Promise<answer>,
 * write(bytes) (resolves when the client took them), end(bytes?), cancel() }.
 *
 * options: method, path, headers (a Host field becomes :authority), body
 * (Buffer or string, sent first), bodyFile (a file whose bytes follow,
 * read as they go out), open (the body stays open for write()/end()),
 * onData (the answer's body piece by piece instead of kept), fresh (a
 * connection of its own instead of the one shared per host and port,
 * closed after the answer), timeoutMs (default 30000: the answer fails
 * after it).
 */
export function h3Open(port, {
  method = 'GET', path: target = '/', headers = {}, body, bodyFile, open = false, onData, fresh = false, timeoutMs = 30000,
} = {}) {
  const proc = client();
  const { authority, pairs } = requestFields(headers);
  const msg = { url: `https://localhost:${port}${target}`, method, headers: pairs };
  if (authority !== null) msg.authority = authority;
  if (body !== undefined && body.length > 0) msg.body = Buffer.from(body).toString('base64');
  if (bodyFile) msg.body_file = path.resolve(bodyFile);
  if (open) msg.body_open = true;
  if (onData) msg.stream = true;
  if (fresh) msg.fresh = true;
  let headSeen;
  let headFailed;
  const head = new Promise((resolve, reject) => { headSeen = resolve; headFailed = reject; });
  head.catch(() => {});
  const chunks = [];
  let timer;
  const answer = new Promise((resolve, reject) => {
    const fail = (err) => { clearTimeout(timer); headFailed(err); reject(err); };
    timer = setTimeout(() => {
      proc.send({ id: msg.id, cancel: true });
      fail(new Error(`${method} ${target}: no answer within ${timeoutMs} ms over h3`));
    }, timeoutMs);
    msg.id = proc.start(msg, (line) => {
      if (line.data !== undefined) {
        const piece = Buffer.from(line.data, 'base64');
        if (onData) onData(piece); else chunks.push(piece);
        return;
      }
      if (!line.end) {  // the head of a streamed answer
        headSeen({ status: line.status, headers: answerFields(line.headers) });
        return;
      }
      clearTimeout(timer);
      if (line.error) {
        fail(new Error(`${method} ${target} over h3: ${line.error}`));
        return;
      }
      const headers = answerFields(line.headers);
      headSeen({ status: line.status, headers });
      const buf = line.body !== undefined ? Buffer.from(line.body, 'base64') : Buffer.concat(chunks);
      resolve({ status: line.status, headers, body: buf, text: buf.toString('utf8'), protocol: 'h3' });
    }, fail);
  });
  return {
    id: msg.id,
    head,
    answer,
    write: (bytes) => proc.send({ id: msg.id, write: Buffer.from(bytes).toString('base64') }),
    end: (bytes) => proc.send({ id: msg.id, end: true, ...(bytes !== undefined ? { write: Buffer.from(bytes).toString('base64') } : {}) }),
    cancel: () => proc.send({ id: msg.id, cancel: true }),
  };
}

/**
 * One request over HTTP/3. Returns what request() of client.mjs returns
 * ({ status, headers, body: Buffer, text }) plus protocol 'h3'. With
 * `onData` the body goes to it piece by piece instead of being kept.
 */
export function h3Request(port, options = {}) {
  return h3Open(port, options).answer;
}
