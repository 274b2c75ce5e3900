// The second client of bench/attack: from 127.0.0.1, fetches one small file
// every 200 ms over HTTP/1.1, over HTTP/1.1 on TLS and over h2 (and over h3
// with ATTACK_PROBE_H3=1, through tools/h3-client), each fetch on a new
// connection (a newcomer is what an attack that holds the server
// keeps out). Each of the three kinds runs its own loop: a fetch still under
// way when the next is due delays it, so a stalled server shows as one long
// latency, not as a pile of fetches. Prints one line per fetch:
//
//   fetch <kind> <start, epoch ms> <latency ms> ok|<why it failed>
//
// until the stop file appears or the time limit passes.
//
// Before its loops it warms the server up: `warm-up` fetches of each kind,
// WARM_PARALLEL at a time, so that every networking thread of the server has
// served each kind at least once. A thread's first connections of a kind
// make what that thread keeps for good (its TLS library's state, its
// allocator's arena); made in the middle of an attack instead, it would
// count as memory the attack left behind. Prints `warm <kind> <ok> <failed>`.
//
//   node bench/attack-probe.mjs <http port> <https port> <path> <size> <stop file> <limit s> [timeout ms] [warm-up]
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import https from 'node:https';

import { h3Request } from '../tests/e2e/lib/h3.mjs';

const [httpPortText, httpsPortText, path, sizeText, stopFile, limitText, timeoutText = '5000', warmText = '0'] =
  process.argv.slice(2);
const httpPort = Number(httpPortText);
const httpsPort = Number(httpsPortText);
const size = Number(sizeText);
const limitMs = Number(limitText) * 1000;
const timeoutMs = Number(timeoutText);
const warmUp = Number(warmText);
if (!(httpPort > 0 && httpsPort > 0 && path?.startsWith('/') && size >= 0 && stopFile && limitMs > 0 && timeoutMs >= 100 && Number.isInteger(warmUp) && warmUp >= 0)) {
  console.error('usage: attack-probe.mjs <http port> <https port> <path> <size> <stop file> <limit s> [timeout ms] [warm-up]');
  process.exit(2);
}
const PERIOD_MS = 200;
const WARM_PARALLEL = 16;
const HOST = '127.0.0.1';
const endsAt = Date.now() + limitMs;
let stopping = false;

// fetchOnce(kind): resolves with 'ok' or why it failed; never rejects.
function fetchOnce(kind) {
  return new Promise((resolve) => {
    let done = false;
    let cleanup = () => {};
    const finish = (what) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      cleanup();
      resolve(what);
    };
    const timer = setTimeout(() => finish('timeout'), timeoutMs);
    const check = (status, length) =>
      finish(status !== 200 ? `status-${status}` : length !== size ? `length-${length}` : 'ok');
    if (kind === 'h3') {
      h3Request(httpsPort, { path, fresh: true, timeoutMs })
        .then((res) => check(res.status, res.body.length), (error) => finish(/within/.test(error.message) ? 'timeout' : 'error'));
      return;
    }
    if (kind === 'h2') {
      const session = http2.connect(`https://${HOST}:${httpsPort}`, { servername: 'localhost', rejectUnauthorized: false });
      cleanup = () => session.destroy();
      session.on('error', (error) => finish(error.code ?? 'error'));
      session.on('close', () => finish('closed'));
      const stream = session.request({ ':path': path, ':authority': 'localhost' });
      let status = 0;
      let length = 0;
      stream.on('response', (headers) => (status = headers[':status']));
      stream.on('data', (chunk) => (length += chunk.length));
      stream.on('end', () => check(status, length));
      stream.on('error', (error) => finish(error.code ?? 'error'));
      return;
    }
    const options = { host: HOST, path, agent: false, headers: { Host: 'localhost', Connection: 'close' } };
    const request =
      kind === 'tls'
        ? https.get({ ...options, port: httpsPort, servername: 'localhost', rejectUnauthorized: false })
        : http.get({ ...options, port: httpPort });
    cleanup = () => request.destroy();
    request.on('response', (response) => {
      let length = 0;
      response.on('data', (chunk) => (length += chunk.length));
      response.on('end', () => check(response.statusCode, length));
      response.on('error', (error) => finish(error.code ?? 'error'));
    });
    request.on('error', (error) => finish(error.code ?? 'error'));
  });
}

async function loop(kind) {
  let due = Date.now();
  while (!stopping && Date.now() < endsAt) {
    const start = Date.now();
    const what = await fetchOnce(kind);
    console.log(`fetch ${kind} ${start} ${Date.now() - start} ${what}`);
    due += PERIOD_MS;
    // Behind schedule (a slow fetch): the next one starts at once.
    if (due < Date.now()) due = Date.now();
    await new Promise((resolve) => setTimeout(resolve, due - Date.now()));
  }
}

// warm(kind): `warmUp` fetches of that kind, WARM_PARALLEL at a time.
async function warm(kind) {
  let started = 0;
  let ok = 0;
  const worker = async () => {
    while (started < warmUp && Date.now() < endsAt) {
      started++;
      if ((await fetchOnce(kind)) === 'ok') ok++;
    }
  };
  await Promise.all(Array.from({ length: WARM_PARALLEL }, worker));
  console.log(`warm ${kind} ${ok} ${started - ok}`);
}

const kinds = ['h1', 'tls', 'h2', ...(process.env.ATTACK_PROBE_H3 === '1' ? ['h3'] : [])];
await Promise.all(kinds.map(warm));
const poll = setInterval(() => {
  if (fs.existsSync(stopFile)) stopping = true;
}, 50);
await Promise.all(kinds.map(loop));
clearInterval(poll);
process.exit(0);
