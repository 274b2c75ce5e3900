// A large upload over HTTP/3 goes to disk as it arrives, QUIC's flow
// control holding the client back while the disk catches up: the server's
// resident memory stays bounded whatever the body's size. The client reads
// the body from a file as it sends it (h3Request's bodyFile).

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { startServer } from './lib/server.mjs';
import { h3Request } from './lib/h3.mjs';
import { peakResidentKiB } from './lib/proc.mjs';

const FILES = { 'pub/favicon.ico': 'i' };
const MiB = 1024 * 1024;

/** A multipart body of one file part of `mib` MiB of 'L' into `file`, written a MiB at a time. */
async function writeUploadBody(file, boundary, filename, mib) {
  const out = fs.createWriteStream(file);
  const write = (bytes) => new Promise((resolve, reject) => {
    out.write(bytes, (err) => (err ? reject(err) : resolve()));
  });
  await write(`--${boundary}\r\nContent-Disposition: form-data; name="file0"; filename="${filename}"\r\n\r\n`);
  const chunk = Buffer.alloc(MiB, 'L');
  for (let i = 0; i < mib; i++) await write(chunk);
  await write(`\r\n--${boundary}--\r\n`);
  await new Promise((resolve, reject) => out.end((err) => (err ? reject(err) : resolve())));
}

describe('a large upload over HTTP/3', () => {
  it('streams 400 MiB to disk with flow control, the server staying under 64 MiB resident', async () => {
    const srv = await startServer({ files: FILES, conf: { http2: true, http3: true } });
    const body = path.join(os.tmpdir(), `ostrivo-h3-upload-${process.pid}.bin`);
    try {
      const boundary = 'b0undary';
      await writeUploadBody(body, boundary, 'large.bin', 400);
      const res = await h3Request(srv.httpsPort, {
        method: 'POST', path: '/upload', bodyFile: body, timeoutMs: 600000,
        headers: { 'content-type': `multipart/form-data; boundary=${boundary}` },
      });
      assert.equal(res.status, 200, res.text);
      assert.equal(res.protocol, 'h3');
      const stored = JSON.parse(res.text).path;
      assert.equal(fs.statSync(`${srv.wd}/${stored}`).size, 400 * MiB);
      const peak = peakResidentKiB(srv.pid);
      if (!srv.sanitized()) assert.ok(peak < 64 * 1024, `peak resident memory ${peak} kB`);
    } finally {
      fs.rmSync(body, { force: true });
      await srv.close();
    }
  });
});
