// Asset relocation as listing requests trigger it: what is copied, rewritten,
// kept and logged, and that a copy being renewed is never served half-written.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';

import { startServer } from './lib/server.mjs';
import { get } from './lib/client.mjs';

const S = 'reloc.test';
const PNG = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0xff, 0x2f, 0x61]);
const FILES = {
  [`${S}/favicon.ico`]: 'icon',
  [`${S}/corp_en.txt`]: 'Reloc',
  [`${S}/5/title_en.txt`]: 'Five',
  [`${S}/5/index.html`]: '<html><body>five</body></html>',
  [`${S}/5/assets/css/site.css`]: 'a{background:url(/assets/img/a.png)} b{x:url("/Assets/no")}',
  [`${S}/5/assets/img/a.png`]: PNG,
  [`${S}/5/assets/app.JS`]: 'fetch("/assets/data.json")',
  [`${S}/5/assets/app.js`]: 'fetch("/assets/data.json")',
  [`${S}/5/assets/a/b/c.txt`]: 'deep /assets/',
  // Ready-made page without an assets tree.
  [`${S}/6/title_en.txt`]: 'Six',
  [`${S}/6/index.html`]: '<html><body>six</body></html>',
  // A movie wins over relocation.
  [`${S}/8/title_en.txt`]: 'Eight',
  [`${S}/8/index.html`]: '<html><body>eight</body></html>',
  [`${S}/8/movie.m3u8`]: '#EXTM3U\n',
  [`${S}/8/assets/x.css`]: '/assets/',
  // A big style sheet for the concurrency test, in a group of its own.
  [`${S}/1000000/title_en.txt`]: 'Group One',
  [`${S}/1000000/index.html`]: '<html><body>group one</body></html>',
  [`${S}/1000000/assets/big.css`]: bigSheet(0),
};

// 2 MiB with its version at both ends: a truncated copy cannot pass for whole.
function bigSheet(version) {
  const head = `/* v${version} */ a{b:url(/assets/x.png)}\n`;
  return head + 'x'.repeat(2 * 1024 * 1024) + `\n/* end v${version} */\n`;
}
const bigCopy = (version) => bigSheet(version).replace('/assets/', `/${S}/1000000/_assets/`);

let srv;
let port;
const wd = (...p) => path.join(srv.wd, S, ...p);
before(async () => {
  srv = await startServer({ files: FILES });
  port = srv.httpPort;
});
after(async () => { await srv?.close(); });

describe('a listing request relocates the assets of listed ready-made sections', () => {
  let since;
  before(async () => {
    since = srv.mark();
    assert.equal((await get(port, '/', S)).status, 200);
    await srv.waitForLog(/^\[http\] 200 \|.* \| GET \/$/, 5000, since);
  });

  it('style sheets and scripts get /assets/ rewritten, in exactly that letter case', async () => {
    const css = await get(port, `/${S}/5/_assets/css/site.css`, S);
    assert.equal(css.text, `a{background:url(/${S}/5/_assets/img/a.png)} b{x:url("/Assets/no")}`);
    assert.equal(await fs.readFile(wd('5/_assets/app.js'), 'utf8'), `fetch("/${S}/5/_assets/data.json")`);
  });

  it('other files, app.JS among them, are copied byte for byte; nested directories are made', async () => {
    assert.deepEqual(await fs.readFile(wd('5/_assets/img/a.png')), PNG);
    assert.equal(await fs.readFile(wd('5/_assets/app.JS'), 'utf8'), 'fetch("/assets/data.json")');
    assert.equal(await fs.readFile(wd('5/_assets/a/b/c.txt'), 'utf8'), 'deep /assets/');
  });

  it('logs change... for text copies and copy... for byte copies', () => {
    const msgs = srv.messages(since);
    for (const f of ['css/site.css', 'app.js']) assert.ok(msgs.includes(`change... ${S}/5/assets/${f}`), f);
    for (const f of ['img/a.png', 'app.JS', 'a/b/c.txt']) assert.ok(msgs.includes(`copy... ${S}/5/assets/${f}`), f);
  });

  it('a missing assets tree leaves an empty _assets and one logged walk error per request', async () => {
    assert.deepEqual(await fs.readdir(wd('6/_assets')), []);
    const { messages } = await srv.logOf(() => get(port, '/', S));
    const errors = messages.filter((m) => m.includes(`${S}/6/assets`));
    assert.equal(errors.length, 1, errors.join('\n'));
  });

  it('a section with movie.m3u8 is not relocated', async () => {
    await assert.rejects(fs.access(wd('8/_assets')));
  });
});

describe('renewal', () => {
  it('an unchanged tree is not copied again; a copy of the same millisecond is kept', async () => {
    await get(port, '/', S);
    const t = new Date('2024-05-06T07:08:09.123Z');
    await fs.writeFile(wd('5/_assets/a/b/c.txt'), 'copy kept');
    await fs.utimes(wd('5/assets/a/b/c.txt'), t, t);
    await fs.utimes(wd('5/_assets/a/b/c.txt'), t, t);
    const { messages } = await srv.logOf(() => get(port, '/', S));
    assert.ok(messages.some((m) => /^\[http\] 200 \|.* \| GET \/$/.test(m)), messages.join('\n'));
    assert.deepEqual(messages.filter((m) => /^(copy|change)\.\.\. /.test(m)), []);
    assert.equal(await fs.readFile(wd('5/_assets/a/b/c.txt'), 'utf8'), 'copy kept');
  });

  it('touching the source copies it again', async () => {
    const later = new Date();
    await fs.utimes(wd('5/assets/a/b/c.txt'), later, later);
    await fs.utimes(wd('5/_assets/a/b/c.txt'), new Date(later - 5000), new Date(later - 5000));
    await get(port, '/', S);
    assert.equal(await fs.readFile(wd('5/_assets/a/b/c.txt'), 'utf8'), 'deep /assets/');
  });

  it('a file removed from assets stays in _assets', async () => {
    await fs.rm(wd('5/assets/img/a.png'));
    await get(port, '/', S);
    assert.deepEqual(await fs.readFile(wd('5/_assets/img/a.png')), PNG);
  });
});

describe('concurrency', () => {
  it('parallel listing requests while an asset changes never serve a truncated copy', async () => {
    await get(port, '/pages1', S);
    assert.equal((await get(port, `/${S}/1000000/_assets/big.css`, S)).text, bigCopy(0));
    const whole = new Set([0, 1, 2, 3, 4, 5, 6].map((v) => bigCopy(v)));
    // Source times ahead of the clock: every listing of the round finds the
    // copy older than its source and writes it anew while others read it.
    let stamp = Date.now() + 60000;
    for (let version = 1; version <= 6; version++) {
      await fs.writeFile(wd('1000000/assets/big.css'), bigSheet(version));
      stamp += 1000;
      await fs.utimes(wd('1000000/assets/big.css'), new Date(stamp), new Date(stamp));
      const listings = Array.from({ length: 8 }, () => get(port, '/pages1', S));
      const fetches = Array.from({ length: 8 }, () => get(port, `/${S}/1000000/_assets/big.css`, S));
      for (const res of await Promise.all(listings)) assert.equal(res.status, 200);
      for (const res of await Promise.all(fetches)) {
        assert.equal(res.status, 200);
        assert.ok(whole.has(res.text), `a copy of ${res.text.length} bytes is not a whole version`);
      }
      assert.equal(await fs.readFile(wd('1000000/_assets/big.css'), 'utf8'), bigCopy(version));
    }
    const leftovers = (await fs.readdir(wd('1000000/_assets'))).filter((n) => n !== 'big.css');
    assert.deepEqual(leftovers, []);
  });
});
