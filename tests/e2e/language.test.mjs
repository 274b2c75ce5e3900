// Language choice: query parameter, route parameter, Accept-Language and the
// languages a site offers (its corp_{code}.txt files). Every choice logs
// "xxxxxxxxxxx=<code>"; directory index pages make it visible today.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer } from './lib/server.mjs';
import { request } from './lib/client.mjs';

const PAGE = '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8"><title>THE_TITLE</title></head><body><main>index of SITE</main></body></html>\n';

const FILES = {};
function site(name, codes, titles = codes) {
  FILES[`${name}/index.html`] = PAGE.replace('SITE', name);
  for (const c of codes) FILES[`${name}/corp_${c}.txt`] = `${name} corp ${c}\n`;
  for (const c of titles) FILES[`${name}/title_${c}.txt`] = `${name} title ${c}`;
}
site('all', ['en', 'cn', 'tw', 'jp']);
site('cnjp', ['cn', 'jp'], ['en', 'cn']);
site('tw', ['tw']);
site('none', [], ['jp', 'de']);
site('pub', ['en', 'jp']);
// A product in two sites, so the product page's route parameter can be seen.
for (const name of ['all', 'cnjp']) FILES[`${name}/5/title_en.txt`] = 'Five';

let srv;
let port;
before(async () => {
  srv = await startServer({ files: FILES });
  port = srv.httpPort;
});
after(async () => { await srv?.close(); });

/**
 * GET `path` with Host `host`; returns the response, what the server logged
 * for it, and the language lines among that.
 */
async function getWithLang(host, path, acceptLanguage) {
  const headers = { Host: host };
  if (acceptLanguage !== undefined) headers['Accept-Language'] = acceptLanguage;
  const { result: res, messages } = await srv.logOf(() => request(port, { path, headers }));
  const langs = messages
    .filter((m) => m.startsWith('xxxxxxxxxxx='))
    .map((m) => m.slice('xxxxxxxxxxx='.length));
  return { res, messages, langs };
}

describe('language choice', () => {
  const cases = [
    // host, path, Accept-Language, expected code
    ['all', '/all/', 'zh-TW,zh;q=0.9', 'tw'],
    ['all', '/all/', 'zh-CN,zh;q=0.9', 'cn'],
    ['all', '/all/', 'ja,en-US;q=0.7', 'jp'],
    ['all', '/all/', 'ja,zh;q=0.5', 'cn'], // "zh" is tested before "ja"
    ['all', '/all/', 'zh-CN', 'en'], // no ";" at all
    ['all', '/all/', 'en-US,en;q=0.9', 'en'],
    ['all', '/all/', 'JA-JP,ja;q=0.9', 'jp'], // compared in lower case
    ['all', '/all/', 'fr;q=1,zh-TW;q=0.5', 'en'], // only the text before the first ";" counts
    ['all', '/all/', undefined, 'en'],
    ['all', '/all/?lang=jp', 'zh-TW,zh;q=0.9', 'jp'], // the query wins
    ['all', '/all/?lang=xx', 'zh-TW,zh;q=0.9', 'tw'], // "xx" counts as absent
    ['all', '/all/?lang=', 'ja,en;q=0.5', 'jp'], // empty counts as absent
    ['all', '/all/?lang=a%2Fb', 'ja,en;q=0.5', 'jp'], // a slash counts as absent
    ['all', '/all/?lang=a%5Cb', 'zh-TW,zh;q=0.9', 'tw'], // so does a backslash
    ['cnjp', '/cnjp/?lang=tw', undefined, 'jp'], // not offered: en, jp, cn, tw in this order
    ['cnjp', '/cnjp/?lang=en', undefined, 'jp'],
    ['cnjp', '/cnjp/?lang=cn', undefined, 'cn'],
    ['cnjp', '/cnjp/', 'zh-TW,zh;q=0.9', 'jp'],
    ['tw', '/tw/?lang=en', 'ja,en;q=0.5', 'tw'], // the only language offered
    ['tw', '/tw/', 'zh-CN,zh;q=0.9', 'tw'],
    ['none', '/none/?lang=jp', undefined, 'jp'], // nothing offered: the choice stands
    ['none', '/none/?lang=de', undefined, 'de'],
    ['none', '/none/', 'zh-TW,zh;q=0.9', 'tw'],
    ['unknown.example', '/all/?lang=tw', undefined, 'en'], // the offer is the Host's site (pub: en, jp)
    ['unknown.example', '/all/?lang=jp', undefined, 'jp'],
    ['cnjp', '/pub/?lang=tw', undefined, 'jp'], // /pub/ is the Host's own site
  ];
  for (const [host, path, accept, code] of cases) {
    it(`Host ${host}, ${path}, Accept-Language ${accept ?? '(none)'} -> ${code}`, async () => {
      const { res, langs } = await getWithLang(host, path, accept);
      assert.equal(res.status, 200);
      assert.deepEqual(langs, [code], 'exactly one language line with the chosen code');
    });
  }

  // The route parameter sits between the query and the header.
  const routeCases = [
    ['all', '/page/jp/5', 'zh-TW,zh;q=0.9', 'jp'],
    ['all', '/page/jp/5?lang=cn', undefined, 'cn'],
    ['all', '/page/xx/5', 'ja,en;q=0.5', 'jp'],
    ['cnjp', '/page/tw/5', undefined, 'jp'],
  ];
  for (const [host, path, accept, code] of routeCases) {
    it(`route parameter: Host ${host}, ${path}, Accept-Language ${accept ?? '(none)'} -> ${code}`, async () => {
        const { res, langs } = await getWithLang(host, path, accept);
        assert.equal(res.status, 200);
        assert.ok(langs.length >= 1, 'the language choice is logged');
        assert.ok(langs.every((l) => l === code), `all choices ${code}: ${langs}`);
      });
  }
});

describe('directory index page in the chosen language', () => {
  const cases = [
    // host, path, Accept-Language, html lang tag, stylesheet code, title
    ['all', '/all/', 'zh-TW,zh;q=0.9', 'zh-Hant', 'tw', 'all title tw'],
    ['all', '/all/?lang=cn', undefined, 'zh-Hans', 'cn', 'all title cn'],
    ['all', '/all/', 'ja,en;q=0.5', 'ja', 'jp', 'all title jp'],
    ['all', '/all/', undefined, 'en', 'en', 'all title en'],
    ['none', '/none/?lang=de', undefined, '', 'de', 'none title de'], // a code without a tag
    ['cnjp', '/cnjp/?lang=jp', undefined, 'ja', 'jp', 'READ_TITLE_FAILURE'], // no fallback to title_en
  ];
  for (const [host, path, accept, tag, code, title] of cases) {
    it(`${path} for Host ${host} -> lang="${tag}", ${code}.css, title "${title}"`, async () => {
      const { res } = await getWithLang(host, path, accept);
      assert.equal(res.status, 200);
      assert.match(res.headers['content-type'], /^text\/html/);
      assert.equal(res.headers['cache-control'], 'no-cache');
      assert.ok(res.text.includes(`<html lang="${tag}">`), `html tag ${tag}`);
      assert.ok(res.text.includes(`<title>${title}</title><link rel="stylesheet" href="/fixed/css/${code}.css" />`), 'title then language stylesheet');
      assert.match(res.text, new RegExp(`index of ${host === 'unknown.example' ? 'all' : path.split('/')[1]}`));
    });
  }

  it('a missing title file is logged by its name', async () => {
    const { messages } = await getWithLang('cnjp', '/cnjp/?lang=jp');
    assert.ok(messages.includes('cnjp/title_jp.txt'), messages.join('\n'));
  });
});
