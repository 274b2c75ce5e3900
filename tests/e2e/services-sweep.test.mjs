// The expiry sweep on the 61st tick: expired messages and accounts go, and
// with them exactly the upload directories that the expired messages link to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { sleep } from './lib/server.mjs';
import { startServiceServer } from './lib/services.mjs';
import { waitFor } from './lib/wait.mjs';

const hex = (c) => c.repeat(64);
const A = hex('a'), B = hex('b'), C = 'C'.repeat(32) + 'd'.repeat(32), D = hex('1'), E = hex('2'), F = hex('3'), G = hex('4');
const H = hex('5'), K = hex('6');

test('the sweep removes the linked upload directories for every href form, and nothing else', { timeout: 150000 }, async () => {
  const srv = await startServiceServer({
    files: Object.fromEntries([A, B, C, D, E, G, H, K].map((d) => [`upload/${d}/file.txt`, 'x']).concat([['keep/file.txt', 'x']])),
  });
  try {
    const c = await srv.sql('whisper');
    const now = Date.now();
    const past = now - 1000;
    const later = now + 3600000;
    const msgs = [
      // removed
      [`see <a href='/upload/${A}/file.txt'>it</a>`, past],
      [`<a href="https://example.test/upload/${B}/f.png">`, past],
      [`<a href="/upload/${C}/x">`, past],
      [`<a href='/upload/${F}/gone.txt'>`, past],  // no such directory: still logged
      // kept
      [`<a href=/upload/${D}/f>`, past],
      [`<a href='/files/${D}'>`, past],
      [`<a href='/upload/${D.slice(0, 63)}'>`, past],
      [`<a href='/upload/../../keep/${'0'.repeat(56)}'>`, past],
      [`<a href='/upload/${'../'.repeat(21)}x'>`, past],
      ['ends with href=', past],
      [`<a href='/upload/${H}`, past],  // no closing quote
      [`<a href='/about'>a</a> <a href='/upload/${E}/f'>b</a>`, past],
      [`<a href='/upload/${G}/f'>`, later],
      [`<a href='/upload/${K}/f'>`, now + 100000000],
    ];
    const rows = msgs.map(([msg, expire], i) => ['bob', 'alice', msg, now - i, crypto.randomBytes(32).toString('hex'), expire, 'h']);
    await c.query('INSERT INTO message (dst,src,msg,stamp,hash,expire,host) VALUES ?', [rows]);
    await c.query('INSERT INTO account (name,pswd,stamp,expire) VALUES (?,?,?,?), (?,?,?,?)',
      ['old', 'p', past, past, 'young', 'p', now, later]);
    await c.query('INSERT INTO message (dst,src,msg,stamp,hash,expire,host) VALUES (?,?,?,?,?,?,?)',
      ['young', 'old', 'from an expired account', now, crypto.randomBytes(32).toString('hex'), later, 'h']);

    // The 61st tick comes about a minute after start.
    const first = await srv.waitForLog(/^removed upload\//, 90000);
    let deleted = false;
    for (let i = 0; i < 100 && !deleted; i++) {
      const [[n]] = await c.query('SELECT count(*) AS n FROM message WHERE expire < ?', [now]);
      deleted = Number(n.n) === 0;
      if (!deleted) await sleep(100);
    }
    assert.ok(deleted, 'expired messages are deleted');
    // The log is written a few milliseconds after the sweep's steps.
    const removed = () => srv.messages(first.index).filter((l) => l.startsWith('removed upload/') || l.startsWith('remove '));
    await waitFor(() => removed().length >= 4, 5000, 'four removal lines');
    const removedLines = removed();
    // Rows come in the database's order.
    assert.deepEqual(removedLines.sort(), [
      `removed upload/${A}/file.txt`,
      `removed upload/${B}/f.png`,
      `removed upload/${C}/x`,
      `removed upload/${F}/gone.txt`,
    ].sort());
    const left = fs.readdirSync(path.join(srv.wd, 'upload')).sort();
    assert.deepEqual(left, [D, E, G, H, K].sort());
    assert.ok(fs.existsSync(path.join(srv.wd, 'keep/file.txt')));

    const [msgLeft] = await c.query('SELECT msg FROM message ORDER BY stamp');
    assert.equal(msgLeft.length, 3, 'the unexpired messages stay, also those of an expired account');
    const [accounts] = await c.query("SELECT name FROM account WHERE name IN ('old', 'young')");
    assert.deepEqual(accounts.map((r) => r.name), ['young']);
  } finally {
    await srv.cleanup();
  }
});
