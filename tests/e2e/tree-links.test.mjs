// The server's writers (asset relocation, download lists and their pruning)
// never write or delete through a link that leaves the working directory:
// a site tree deployed with such links keeps the files it points at as they
// were, and the log says once which write was refused. Reading through the
// same links still works.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { startServer } from './lib/server.mjs';
import { get } from './lib/client.mjs';

const S = 'links.test';
const OLD = Date.parse('2000-01-01T00:00:00Z') / 1000;

let srv;
let outside;
const away = (...p) => path.join(outside, ...p);
before(async () => {
  // What the links point at: a directory beside the working directory.
  outside = await fsp.mkdtemp(path.join(os.tmpdir(), 'ostrivo-outside-'));
  fs.mkdirSync(away('assets-dest'));
  fs.writeFileSync(away('assets-dest', 'app.css'), 'theirs');
  fs.mkdirSync(away('part'));
  fs.writeFileSync(away('part', 'download.txt'), '');
  fs.mkdirSync(away('files'));
  for (const name of ['tool-250901.zip', 'tool-250815.zip', 'tool-250801.zip']) fs.writeFileSync(away('files', name), 'z');
  // Old, so that a copy is due and the family's third member is past its 30 days.
  for (const p of [away('assets-dest', 'app.css'), away('files', 'tool-250901.zip')]) fs.utimesSync(p, OLD + 3, OLD + 3);
  fs.utimesSync(away('files', 'tool-250815.zip'), OLD + 2, OLD + 2);
  fs.utimesSync(away('files', 'tool-250801.zip'), OLD + 1, OLD + 1);
  fs.utimesSync(away('part', 'download.txt'), OLD, OLD);

  srv = await startServer({
    files: {
      [`${S}/favicon.ico`]: 'icon',
      [`${S}/corp_en.txt`]: 'Links',
      // A ready-made page whose _assets is a link out of the tree.
      [`${S}/7/title_en.txt`]: 'Seven',
      [`${S}/7/index.html`]: '<html><body>seven</body></html>',
      [`${S}/7/assets/app.css`]: 'a{b:url(/assets/x.png)}',
      // A product whose part directory is a link out of the tree.
      [`${S}/part/title_en.txt`]: 'Part',
      [`${S}/part/files/a.bin`]: 'a',
      // A product whose files/ is a link out of the tree.
      [`${S}/pruned/title_en.txt`]: 'Pruned',
      [`${S}/pruned/0/download.txt`]: '',
    },
    symlinks: {
      [`${S}/7/_assets`]: away('assets-dest'),
      [`${S}/part/0`]: away('part'),
      [`${S}/pruned/files`]: away('files'),
    },
  });
  fs.utimesSync(path.join(srv.wd, S, 'pruned/0/download.txt'), OLD, OLD);
});
after(async () => {
  await srv?.close();
  if (outside) await fsp.rm(outside, { recursive: true, force: true });
});

const refusal = (p) => new RegExp(`^write refused: ${p.replace(/[.]/g, '\\.')} would go through a link that leaves the working directory$`);

describe('a link that leaves the working directory', () => {
  it('asset relocation writes no copy through _assets', async () => {
    const since = srv.mark();
    assert.equal((await get(srv.httpPort, '/', S)).status, 200);
    await srv.waitForLog(refusal(`${S}/7/_assets/app.css`), 5000, since);
    assert.equal(fs.readFileSync(away('assets-dest', 'app.css'), 'utf8'), 'theirs');
    assert.deepEqual(fs.readdirSync(away('assets-dest')), ['app.css']);
    // Said once: the next listing request tries again, silently.
    const again = srv.mark();
    assert.equal((await get(srv.httpPort, '/', S)).status, 200);
    await srv.waitForLog(/^\[http\] 200 \|.* \| GET \/$/, 5000, again);
    assert.ok(!srv.messages(again).some((m) => /^write refused/.test(m)), srv.messages(again).join('\n'));
    // Reading through the link stays as it is.
    assert.equal((await get(srv.httpPort, `/${S}/7/_assets/app.css`, S)).text, 'theirs');
  });

  it('a product page writes no download list into a part directory that is such a link', async () => {
    const since = srv.mark();
    assert.equal((await get(srv.httpPort, '/page/en/part', S)).status, 200);
    await srv.waitForLog(refusal(`${S}/part/0/en.txt`), 5000, since);
    assert.deepEqual(fs.readdirSync(away('part')), ['download.txt']);
  });

  it('pruning deletes no dated download through files/', async () => {
    const since = srv.mark();
    assert.equal((await get(srv.httpPort, '/page/en/pruned', S)).status, 200);
    await srv.waitForLog(refusal(`${S}/pruned/files/tool-250801.zip`), 5000, since);
    assert.deepEqual(fs.readdirSync(away('files')).sort(), ['tool-250801.zip', 'tool-250815.zip', 'tool-250901.zip']);
    // The list itself, inside the tree, is written from what the link shows.
    assert.match(fs.readFileSync(path.join(srv.wd, S, 'pruned/0/en.txt'), 'utf8'), /tool\.zip/);
  });
});
