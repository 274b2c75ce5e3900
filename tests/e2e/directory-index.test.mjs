// Directory index pages: a section's own index.html served at its directory
// URL with title, style sheets, language tag, asset links and navigation bar,
// over HTTP/1.1, HTTP/2 and HTTP/3.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';

import { startServer } from './lib/server.mjs';
import { PROTOCOLS, PROTOCOLS_CONF } from './lib/client.mjs';
import { languages, navLinks, title } from './lib/html.mjs';

const S = 'kettle.test';
const KETTLE = '<!DOCTYPE html>\n<html lang="en">\n<head>\n<title>THE_TITLE</title>\n</head>\n<body>\n'
  + '<h1>THE_TITLE</h1><script src="/assets/app.js"></script><img src="/assets/img/k.png">\n</body>\n</html>\n';
const FILES = {
  [`${S}/favicon.ico`]: 'icon',
  [`${S}/corp_en.txt`]: 'Kettle Corp',
  [`${S}/corp_cn.txt`]: '水壶',
  [`${S}/logo.png`]: 'logo',
  [`${S}/index.html`]: '<html lang="en"><head><title>THE_TITLE</title></head><body>site home</body></html>',
  [`${S}/title_en.txt`]: 'Site Title',
  [`${S}/0/title_en.txt`]: 'Group Zero',
  [`${S}/5/index.html`]: KETTLE,
  [`${S}/5/title_en.txt`]: 'Kettle',
  [`${S}/5/x.txt`]: 'plain file',
  [`${S}/5/${S}/x.txt`]: 'nested file',
  [`${S}/6/index.html`]: '<html lang="en"><head><title>THE_TITLE</title></head><body>six</body></html>',
  [`${S}/6/title_en.txt`]: 'Six',
  [`${S}/25/title_en.txt`]: 'Twenty-five',
  [`${S}/25/on_navbar.txt`]: '',
  [`${S}/7/title_en.txt`]: 'no page here',
  'tags.test/corp_en.txt': 'T', 'tags.test/corp_tw.txt': 'T',
  'tags.test/exact/index.html': '<html lang="en"><head><title>x</title></head><body></body></html>',
  'tags.test/single/index.html': "<html lang='en'><head><title>x</title></head><body></body></html>",
  'tags.test/attrs/index.html': '<html lang="en" dir="ltr"><head><title>x</title></head><body></body></html>',
  'tags.test/bare/index.html': 'just text, no markup',
  'outside/index.html': '<html><body>outside the site</body></html>',
};

// Every case over each protocol, each against a server of its own.
for (const protocol of PROTOCOLS) describe(`over ${protocol.name}`, () => {
  let srv;
  before(async () => { srv = await startServer({ files: FILES, conf: PROTOCOLS_CONF }); });
  after(async () => { await srv?.close(); });
  const send = (options) => protocol.request(srv, options);
  const get = (p, host, headers = {}) => send({ path: p, headers: { Host: host, ...headers } });

  describe('the Kettle page, GET /pub/5/', () => {
    let res;
    before(async () => { res = await get('/pub/5/', S, { 'Accept-Language': 'en-US,en;q=0.9' }); });

    it('answers 200, text/html, no-cache', () => {
      assert.equal(res.status, 200);
      assert.equal(res.headers['content-type'], 'text/html');
      assert.equal(res.headers['cache-control'], 'no-cache');
    });

    it('fills in the first THE_TITLE only and points /assets/ at the copy', () => {
      assert.equal(title(res.text), 'Kettle');
      assert.match(res.text, /<h1>THE_TITLE<\/h1>/);
      assert.match(res.text, new RegExp(`<script src="/${S}/5/_assets/app.js"></script><img src="/${S}/5/_assets/img/k.png">`));
    });

    it('adds the language style sheet after the title and the shared ones before the end of the head', () => {
      assert.match(res.text, /<title>Kettle<\/title><link rel="stylesheet" href="\/fixed\/css\/en.css" \/>\n<link rel="stylesheet" href="\/fixed\/css\/navbar2.css">\n<link rel="stylesheet" href="\/fixed\/css\/page.css">\n<\/head>/);
      assert.equal(res.text.match(/<\/head>/g).length, 1);
    });

    it('puts the navigation bar after the opening body tag, section 5 highlighted, 100 numbers scanned', () => {
      assert.match(res.text, /<\/head>\n<body><nav class="navbar" id="navbar"><img src="\/kettle.test\/logo.png" style="height:48px" alt="IMG"><div class="logo">Kettle Corp<\/div>/);
      assert.equal(res.text.match(/<body>/g).length, 1);
      assert.ok(res.text.includes("<li><a href='/pub/5/?lang=en' style='background-color:#404040;' >Kettle</a></li>"));
      assert.ok(res.text.includes("<li><a href='/pub/6/?lang=en'  >Six</a></li>"));
      assert.deepEqual(navLinks(res.text), ["<a href='/pages/en' >Group Zero</a>", "<a href='/page/en/25' >Twenty-five</a>"]);
    });

    it('switcher links are the rewritten path with ?lang=', () => {
      assert.deepEqual(languages(res.text), [
        { link: `/${S}/5/?lang=en`, name: 'English' },
        { link: `/${S}/5/?lang=cn`, name: '简体' },
      ]);
    });

    it('the same page at its site path, in another language', async () => {
      const cn = await get(`/${S}/5/?lang=cn`, S);
      assert.equal(cn.status, 200);
      assert.match(cn.text, /<div class="logo">水壶<\/div>/);
      assert.match(cn.text, /href="\/fixed\/css\/cn.css"/);
    });
  });

  describe('titles', () => {
    it('no title file in the chosen language: READ_TITLE_FAILURE and the file name logged, no "en" fallback', async () => {
      const since = srv.mark();
      const res = await get('/pub/6/?lang=cn', S);
      assert.equal(res.status, 200);
      assert.equal(title(res.text), 'READ_TITLE_FAILURE');
      await srv.waitForLog(new RegExp(`^${S}/6/title_cn.txt$`), 5000, since);
    });

    it("the site's own index.html at /pub/: the site's title, group 0", async () => {
      const res = await get('/pub/', S);
      assert.equal(res.status, 200);
      assert.equal(title(res.text), 'Site Title');
      assert.match(res.text, /site home/);
      assert.ok(res.text.includes("<a href='/pages/en' style='background-color:#404040;'>Group Zero</a>"));
    });
  });

  describe('the language tag', () => {
    const cases = [
      ['exact', '<html lang="zh-Hant">'],
      ['single', "<html lang='en'>"],
      ['attrs', '<html lang="en" dir="ltr">'],
    ];
    for (const [dir, tag] of cases) {
      it(`${dir}: served in tw the root element reads ${tag}`, async () => {
        const res = await get(`/pub/${dir}/?lang=tw`, 'tags.test');
        assert.equal(res.status, 200);
        assert.ok(res.text.startsWith(tag), res.text.slice(0, 40));
      });
    }

    it('a page without head, title, html or body is served unchanged apart from nothing', async () => {
      const res = await get('/pub/bare/', 'tags.test');
      assert.equal(res.status, 200);
      assert.equal(res.text, 'just text, no markup');
    });
  });

  describe('refused directory paths: 400 with an empty body', () => {
    const cases = [
      // what, request target, a file that must exist ({wd}: the working directory, an absolute path)
      ['no index.html in the section', '/pub/7/'],
      ['no such directory', '/pub/99/'],
      ['embedded tree', '/fixed/css/'],
      ['with a .. element', `/${S}/../${S}/5/`],
      ['.. percent-encoded', `/${S}/%2e%2e/${S}/5/`],
      ['absolute once the first / is stripped', '//etc/'],
      // The page exists at that absolute path; only the mend keeps it out.
      ['an existing page outside the working directory, by its absolute path', '/{wd}/outside/', '{wd}/outside/index.html'],
    ];
    const inWd = (text) => text.replace('{wd}', srv.wd);
    for (const [what, target, mustExist] of cases) {
      it(`${what}: ${target}`, async () => {
        if (mustExist) await fs.access(inWd(mustExist));
        const res = await get(inWd(target), S);
        assert.equal(res.status, 400);
        assert.equal(res.body.length, 0);
      });
    }
  });

  describe('passing requests', () => {
    it('/a/pub/b becomes /a/<site>/b', async () => {
      const res = await get(`/${S}/5/pub/x.txt`, S);
      assert.equal(res.text, 'nested file');
      const direct = await get('/pub/5/x.txt', S);
      assert.equal(direct.text, 'plain file');
    });

    it('a directory index answers other methods too, with no-cache', async () => {
      const res = await send({ method: 'POST', path: '/pub/5/', headers: { Host: S }, body: 'a=1' });
      assert.equal(res.status, 200);
      assert.equal(res.headers['cache-control'], 'no-cache');
      assert.equal(title(res.text), 'Kettle');
    });

    it('GET / is not a directory index: the listing page answers', async () => {
      const res = await get('/', 'tags.test');
      assert.equal(res.status, 200);
      assert.match(res.text, /class="introbox"/);
    });
  });
});
