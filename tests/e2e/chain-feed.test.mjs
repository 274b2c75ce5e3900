// The chain-status feed as browsers receive it: the status file read from
// its end, and the reload rule of the 61-tick counter.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';

import { startServer } from './lib/server.mjs';
import { openSocket } from './lib/ws.mjs';
import { CHAIN_FILE as CHAIN, docsOf, chainInfos, ticks } from './lib/hub.mjs';

/** The first document a browser receives; `fileContent` undefined: no status file at all. */
async function firstChain(fileContent) {
  const files = { 'pub/favicon.ico': 'i' };
  if (fileContent !== undefined) files[CHAIN] = fileContent;
  const srv = await startServer({ files });
  try {
    const b = await openSocket(srv.httpPort);
    const first = await b.waitForMessage(() => true, 'the chain status');
    b.terminate();
    return docsOf(first)[0];
  } finally {
    await srv.close();
  }
}

describe('what a browser receives from the status file', () => {
  it('reads the lines from the end, with the line-feed and number rules', async () => {
    const block = (hash, height, time, host, size, parent) => ({ hash, height, time, host, size, parent });
    const cases = [
      { file: 'h|5|99|nodeA|300|p', want: [block('h', 5, 99, 'nodeA', 300, 'p')] },
      { file: 'h|5|99|nodeA|300|p\n', want: [block('h', 5, 99, 'nodeA', 300, 'p\n')] },
      { file: 'h|5|99|nodeA|300|p\r\n', want: [block('h', 5, 99, 'nodeA', 300, 'p\n')] },
      { file: 'a|-1|1e3|x|4294967295|p\nb|abc|-7|<y>|12|q\nfive|1|2|3|4',
        want: [block('b', 0, -7, '<y>', 12, 'q'), block('a', 4294967295, 0, 'x', 0, 'p')] },
      { file: '', want: [] },
      { file: '\n\r\n|||||', want: [block('', 0, 0, '', 0, '')] },
    ];
    for (const c of cases) {
      const got = await firstChain(c.file);
      assert.deepEqual(got, { DataType: 'DrellChainInfo', DataContent: c.want }, JSON.stringify(c.file));
    }
  });

  it('keeps the last 72 lines, newest first', async () => {
    let file = '';
    for (let i = 1; i <= 100; i++) file += `h${i}|${i}|${i}|n|${i}|p${i}\n`;
    const got = await firstChain(file.slice(0, -1));
    assert.equal(got.DataContent.length, 72);
    assert.deepEqual(got.DataContent.map((b) => b.height), Array.from({ length: 72 }, (_, i) => 100 - i));
  });

  it('sends the unset record when the status file could not be watched', async () => {
    assert.deepEqual(await firstChain(undefined), { DataType: '', DataContent: null });
  });
});

describe('reloading after a change of the status file', () => {
  it('reloads only a change that comes after more than 60 ticks', { timeout: 120000 }, async () => {
    const srv = await startServer({ files: { 'pub/favicon.ico': 'i', [CHAIN]: 'a|1|1|n|1|p' } });
    try {
      const file = path.join(srv.wd, CHAIN);
      const b = await openSocket(srv.httpPort);
      await b.waitFor((c) => chainInfos(c).length === 1, 'the first chain status');
      await b.waitFor((c) => ticks(c).length >= 2, 'two ticks');
      // Early change: logged as an event, never reloaded, not even later.
      const since = srv.mark();
      await fs.writeFile(file, 'early|2|2|n|2|p');
      await srv.waitForLog(/^event: .*\tfile: c:\/tmp\/chain\.txt$/, 5000, since);
      // The counter passes 60 after 61 ticks from start; the browser sees
      // its ticks, which come a little after the counter's step.
      await b.waitFor((c) => ticks(c).length >= 63, '63 ticks', 100000);
      assert.equal(chainInfos(b).length, 1, 'the early change was not reloaded');
      await fs.writeFile(file, 'late|3|3|n|3|p');
      await b.waitFor((c) => chainInfos(c).length === 2, 'the reloaded chain status', 10000);
      assert.deepEqual(chainInfos(b)[1].DataContent.map((x) => x.hash), ['late']);
      b.terminate();
    } finally {
      await srv.close();
    }
  });
});
