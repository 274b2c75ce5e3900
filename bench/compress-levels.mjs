// Which gzip level and brotli quality to compress answers with on the fly.
// For each page given (URLs of a running server, fetched once without
// compression) it prints, per level, the compressed size, the time to
// compress it (median of bounded repeats, Node's zlib: the same zlib and
// brotli libraries as the server), and the time the saved bytes take on a
// loopback connection (measured here by pushing 64 MiB through one). A level
// pays when its compression time stays small against a page's render time
// and its size is close to the best.
//
//   node bench/compress-levels.mjs http://127.0.0.1:8080/page/en/5 ...
import net from 'node:net';
import zlib from 'node:zlib';
import { performance } from 'node:perf_hooks';

const urls = process.argv.slice(2);
if (urls.length === 0) {
  console.error('usage: node bench/compress-levels.mjs URL...');
  process.exit(2);
}

// Loopback throughput in bytes per microsecond.
async function loopbackRate() {
  const total = 64 * 1024 * 1024;
  const chunk = Buffer.alloc(256 * 1024, 0x61);
  const server = net.createServer((socket) => socket.resume());
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const start = performance.now();
  await new Promise((resolve, reject) => {
    let got = 0;
    const socket = net.connect(server.address().port, '127.0.0.1');
    server.once('connection', (peer) => peer.on('data', (d) => { got += d.length; if (got >= total) resolve(); }));
    socket.on('error', reject);
    const write = () => { for (let sent = 0; sent < total; sent += chunk.length) socket.write(chunk); socket.end(); };
    socket.on('connect', write);
    setTimeout(() => reject(new Error('loopback transfer took over 20 s')), 20000).unref();
  });
  const us = (performance.now() - start) * 1000;
  server.close();
  return total / us;
}

function medianMicros(fn, repeats = 200, budgetMs = 1500) {
  const times = [];
  const stop = performance.now() + budgetMs;
  for (let i = 0; i < repeats && performance.now() < stop; i++) {
    const t = performance.now();
    fn();
    times.push((performance.now() - t) * 1000);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const rate = await loopbackRate();
console.log(`loopback: ${(rate).toFixed(0)} bytes/us`);
const levels = [
  ...[1, 2, 4, 6, 9].map((l) => [`gzip ${l}`, (b) => zlib.gzipSync(b, { level: l })]),
  ...[0, 1, 2, 3, 4, 5, 11].map((q) => [`br ${q}`, (b) => zlib.brotliCompressSync(b, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: q } })]),
];
for (const url of urls) {
  const res = await fetch(url, { headers: { 'Accept-Encoding': 'identity' }, signal: AbortSignal.timeout(10000) });
  const body = Buffer.from(await res.arrayBuffer());
  console.log(`\n${url}: ${body.length} bytes`);
  console.log('  level      bytes   ratio  compress us  saved on loopback us');
  for (const [name, fn] of levels) {
    const size = fn(body).length;
    const us = medianMicros(() => fn(body));
    console.log(`  ${name.padEnd(8)} ${String(size).padStart(7)}  ${(size / body.length).toFixed(3)}  ${us.toFixed(0).padStart(11)}  ${((body.length - size) / rate).toFixed(1).padStart(20)}`);
  }
}
