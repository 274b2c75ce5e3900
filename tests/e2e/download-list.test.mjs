// Download lists: rows written into en.txt / en_right.txt of a part with
// download.txt, their exact form, sizes, the split, dated families with
// pruning, descriptions, icons and the freshness check.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import { startServer } from './lib/server.mjs';
import { get } from './lib/client.mjs';

const T0 = Math.floor(Date.now() / 1000) - 3600; // whole seconds, an hour ago
const ICON = (f) => `<img src=/fixed/css/${f} width=24px height=24px style='vertical-align:middle' alt='IMG' />`;
const ROW = /<div class='download'>[\s\S]*?<\/div><\/div>\r\n/g;

function localDate(sec) {
  const d = new Date(sec * 1000);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}
function plainRow(product, name, sec, shown, size, icons, number, desc) {
  return `<div class='download'><div><a href='/pub/${product}/files/${name}?stamp=${sec}'>${shown}</a></div>` +
    `<div class='size_time_icon'><span class='download_size'>${size}</span>&nbsp;<span class='download_stamp'>${localDate(sec)}</span>${icons}</div>` +
    `<div class='break_flex'></div><div class='download_desc'><font size=-1 color=WHITE>${number}</font>&nbsp;&nbsp;${desc}</div></div>\r\n`;
}

const products = {
  // name -> [ [file, size, age in seconds] ... ] (smaller age: newer)
  sizes: [['a.bin', 1024, 5], ['b.bin', 1536, 4], ['c.bin', 1048576, 3], ['d.bin', 5242880, 2], ['e.bin', 1, 1]],
  one: [['only.pdf', 10, 1]],
  empty: [],
  dated: [['tool-250901.zip', 3, 1], ['tool-250815.zip', 3, 2], ['tool-250801.zip', 3, 3],
    ['keep-991203.zip', 3, 4], ['keep-991202.zip', 3, 5], ['keep-991201.zip', 3, 6], ['loose-250101.zip', 3, 7]],
  descs: [['readme.txt', 1, 1], ['notes.md', 1, 2], ['app-win-x86-250901.exe', 1, 3], ['lone.bin', 1, 4],
    ['ostrivo-win-x86-250901.exe', 1, 5], ['-ostrivo.zip', 1, 6]],
};

const FILES = { 'dl/corp_en.txt': 'DL', 'dl/corp_cn.txt': 'DL cn' };
for (const [p, files] of Object.entries(products)) {
  FILES[`dl/${p}/title_en.txt`] = p;
  FILES[`dl/${p}/0/download.txt`] = '';
  FILES[`dl/${p}/files/`] = '';
  for (const [name, size] of files) FILES[`dl/${p}/files/${name}`] = Buffer.alloc(size, 120);
}
FILES['dl/empty/files/sub/'] = '';
FILES['dl/empty/files/NO_USED_FILE.TXT'] = 'x';
Object.assign(FILES, {
  'dl/descs/files/desc/readme.txt.txt': 'whole name',
  'dl/descs/files/desc/readme.txt': 'stem of readme',
  'dl/descs/files/desc/notes.txt': 'stem of notes',
  'dl/descs/files/desc/app-win.txt': 'app-win prefix',
  'dl/descs/files/desc/app.txt': 'app prefix',
  'dl/descs/files/desc/app-win-x86-250901.txt': 'app stem',
});

let srv;
before(async () => {
  srv = await startServer({ files: FILES });
  // Modification times in the order the table gives, all older than now,
  // and the part directories older still so the first request generates.
  for (const [p, files] of Object.entries(products)) {
    for (const [name, , age] of files) fs.utimesSync(`${srv.wd}/dl/${p}/files/${name}`, T0 - age, T0 - age);
    fs.utimesSync(`${srv.wd}/dl/${p}/0/download.txt`, T0 - 100, T0 - 100);
  }
});
after(async () => { await srv?.close(); });

const part = (p, f) => fs.readFileSync(path.join(srv.wd, 'dl', p, '0', f), 'utf8');
async function show(p, lang = 'en') {
  const res = await get(srv.httpPort, `/page/${lang}/${p}`, 'dl');
  assert.equal(res.status, 200);
  return res.text;
}

describe('download list', () => {
  it('writes the rows with sizes and a 3 + 2 split, numbers counting down, shown by the page', async () => {
    const since = srv.mark();
    const html = await show('sizes');
    const left = part('sizes', 'en.txt');
    const right = part('sizes', 'en_right.txt');
    const s = (age) => T0 - age;
    assert.equal(left,
      plainRow('sizes', 'e.bin', s(1), 'e.bin', '1B', ICON('blank.png'), 5, '') +
      plainRow('sizes', 'd.bin', s(2), 'd.bin', '5.0M', ICON('blank.png'), 4, '') +
      plainRow('sizes', 'c.bin', s(3), 'c.bin', '1024.0K', ICON('blank.png'), 3, ''));
    assert.equal(right,
      plainRow('sizes', 'b.bin', s(4), 'b.bin', '1.5K', ICON('blank.png'), 2, '') +
      plainRow('sizes', 'a.bin', s(5), 'a.bin', '1024B', ICON('blank.png'), 1, ''));
    assert.equal(fs.statSync(path.join(srv.wd, 'dl/sizes/0/en.txt')).mode & 0o777, 0o644);
    assert.ok(html.includes(left.split('\r\n')[0]), 'the page shows the fragment');
    await srv.waitForLog(/^src=dl\/sizes\/files dst=dl\/sizes\/0$/, 5000, since);
    await srv.waitForLog(/^5 files in download path$/, 5000, since);
    // No temporary file is left beside the fragments.
    assert.deepEqual(fs.readdirSync(path.join(srv.wd, 'dl/sizes/0')).sort(), ['download.txt', 'en.txt', 'en_right.txt']);
    // Another language without texts of its own shows the English fragments.
    assert.ok((await show('sizes', 'cn')).includes("<a href='/pub/sizes/files/e.bin?stamp="));
  });

  it('puts one row left and none right; an empty or unlisted-only directory writes both empty', async () => {
    await show('one');
    assert.equal(part('one', 'en.txt').match(ROW).length, 1);
    assert.ok(part('one', 'en.txt').includes(ICON('pdf.png')));
    assert.equal(part('one', 'en_right.txt'), '');
    await show('empty');
    assert.equal(part('empty', 'en.txt'), '');
    assert.equal(part('empty', 'en_right.txt'), '');
  });

  it('prunes dated families past the two newest and shows older family members in grey', async () => {
    const since = srv.mark();
    await show('dated');
    const files = fs.readdirSync(path.join(srv.wd, 'dl/dated/files')).sort();
    assert.deepEqual(files, ['keep-991201.zip', 'keep-991202.zip', 'keep-991203.zip', 'loose-250101.zip',
      'tool-250815.zip', 'tool-250901.zip']);
    await srv.waitForLog(/^del: dl\/dated\/files\/tool-250801\.zip$/, 5000, since);
    const rows = (part('dated', 'en.txt') + part('dated', 'en_right.txt')).match(ROW);
    const shown = rows.map((r) => /\?stamp=\d+'>(.*?)<\/a>/.exec(r)[1]);
    assert.deepEqual(shown, ['tool.zip', '<font color=#808080>tool-250815.zip</font>', 'keep.zip',
      '<font color=#808080>keep-991202.zip</font>', '<font color=#808080>keep-991201.zip</font>', 'loose.zip']);
    assert.equal(rows.at(-1).match(/color=WHITE>(\d+)</)[1], '1');
  });

  it('looks descriptions up by whole name, each "-" prefix from the last, then the stem; picks icons', async () => {
    await show('descs');
    const rows = (part('descs', 'en.txt') + part('descs', 'en_right.txt')).match(ROW);
    const byName = Object.fromEntries(rows.map((r) => [/files\/(.*?)\?stamp/.exec(r)[1], r]));
    const desc = (n) => /&nbsp;&nbsp;([\s\S]*)<\/div><\/div>\r\n$/.exec(byName[n])[1];
    assert.equal(desc('readme.txt'), 'whole name');
    assert.equal(desc('notes.md'), 'stem of notes');
    assert.equal(desc('app-win-x86-250901.exe'), 'app-win prefix');
    assert.equal(desc('lone.bin'), '');
    assert.ok(byName['ostrivo-win-x86-250901.exe'].includes(`</span>${ICON('ostrivo.png')}${ICON('32bit.png')}${ICON('win.png')}</div>`));
    assert.ok(byName['-ostrivo.zip'].includes(`</span>${ICON('zip.png')}</div>`));
    assert.ok(byName['app-win-x86-250901.exe'].includes(`</span>${ICON('32bit.png')}${ICON('win.png')}</div>`));
  });

  it('rewrites only when the download directory is newer than the part directory', async () => {
    await show('one');
    const first = part('one', 'en.txt');
    const now = Math.floor(Date.now() / 1000);
    // A new download, but a later edit in the part directory: the list stays.
    fs.writeFileSync(path.join(srv.wd, 'dl/one/files/new.zip'), 'z');
    fs.utimesSync(path.join(srv.wd, 'dl/one/files/new.zip'), now + 10, now + 10);
    fs.writeFileSync(path.join(srv.wd, 'dl/one/0/en_center.txt'), 'note');
    fs.utimesSync(path.join(srv.wd, 'dl/one/0/en_center.txt'), now + 20, now + 20);
    // What this request logged, and nothing of an earlier one.
    const kept = await srv.logOf(() => show('one'));
    assert.equal(part('one', 'en.txt'), first);
    assert.ok(kept.messages.some((m) => /^\[http\] 200 .*\/page\/en\/one$/.test(m)), kept.messages.join('\n'));
    assert.ok(!kept.messages.some((m) => m.endsWith('files in download path')), kept.messages.join('\n'));
    // Touching the unlisted NO_USED_FILE.TXT later still counts as a change.
    fs.writeFileSync(path.join(srv.wd, 'dl/one/files/NO_USED_FILE.TXT'), '');
    fs.utimesSync(path.join(srv.wd, 'dl/one/files/NO_USED_FILE.TXT'), now + 30, now + 30);
    const rewritten = await srv.logOf(() => show('one'));
    assert.ok(rewritten.messages.includes('2 files in download path'), rewritten.messages.join('\n'));
    assert.equal(part('one', 'en.txt').match(ROW).length, 1);
    assert.equal(part('one', 'en_right.txt').match(ROW).length, 1);
  });

  it('never shows half a list while requests generate at the same time', async () => {
    const dir = path.join(srv.wd, 'dl/sizes/files');
    for (let i = 0; i < 40; i++) fs.writeFileSync(path.join(dir, `bulk-${i}.bin`), Buffer.alloc(2000));
    const later = Math.floor(Date.now() / 1000) + 60;
    fs.utimesSync(dir, later, later);
    const pages = await Promise.all(Array.from({ length: 12 }, () => show('sizes')));
    for (const html of pages) {
      const rows = html.match(/<div class='download'>/g).length;
      // Each row shows twice (narrow and wide blocks): the old 5 rows or the new 45.
      assert.ok(rows === 10 || rows === 90, `rows: ${rows}`);
    }
    assert.equal((part('sizes', 'en.txt') + part('sizes', 'en_right.txt')).match(ROW).length, 45);
  });
});
