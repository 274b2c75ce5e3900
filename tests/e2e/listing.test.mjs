// Listing (home) pages: tiles from the section directories, the heading from
// the group base, the switcher, the site's own index.html and its home product,
// over HTTP/1.1, HTTP/2 and HTTP/3.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';

import { startServer, buildStamp } from './lib/server.mjs';
import { PROTOCOLS, PROTOCOLS_CONF, icon, WEBP } from './lib/client.mjs';
import { tiles, languages, navLinks, title } from './lib/html.mjs';

const OWN_HOME = '<html><head><link rel="stylesheet" href="/assets/app.css"></head><body><img src="/assets/bg.png">own home</body></html>';

const L = 'list.test';
const FILES = {
  [`${L}/favicon.ico`]: icon('L'),
  [`${L}/corp_en.txt`]: 'List Corp',
  [`${L}/corp_jp.txt`]: 'リスト',
  [`${L}/0/title_en.txt`]: 'Home Group',
  [`${L}/0/content_en.txt`]: '<b>group intro</b>',
  [`${L}/0/description_en.txt`]: 'group description',
  [`${L}/0/footer_en.txt`]: '<i>group footer</i>',
  [`${L}/3/title_en.txt`]: 'Three',
  [`${L}/3/content_en.txt`]: '<em>three content</em>',
  [`${L}/3/footer_en.txt`]: 'three footer',
  [`${L}/3/page.webp`]: WEBP,
  [`${L}/5/title_en.txt`]: 'Five',
  [`${L}/5/title_jp.txt`]: '五',
  [`${L}/5/need_login.txt`]: '',
  [`${L}/7/title_en.txt`]: 'Seven on navbar',
  [`${L}/7/on_navbar.txt`]: '',
  [`${L}/8/title_en.txt`]: 'Eight on both',
  [`${L}/8/on_navbar.txt`]: '',
  [`${L}/8/on_both.txt`]: '',
  [`${L}/9/title_en.txt`]: '',
  [`${L}/10/title_en.txt`]: 'Ten ready-made',
  [`${L}/10/index.html`]: '<html><body>ten</body></html>',
  [`${L}/10/on_https.txt`]: '',
  [`${L}/11/footer_en.txt`]: 'no title here',
  [`${L}/12/title_en.txt`]: 'Twelve live',
  [`${L}/12/movie.m3u8`]: '#EXTM3U\n',
  [`${L}/12/live.bat`]: '',
  [`${L}/12/need_login.txt`]: '',
  [`${L}/13/title_en.txt`]: 'Thirteen movie',
  [`${L}/13/movie.m3u8`]: '#EXTM3U\n',
  [`${L}/13/on_http.txt`]: '',
  [`${L}/25/title_en.txt`]: 'Twenty-five',
  [`${L}/25/on_navbar.txt`]: '',
  [`${L}/1000000/title_en.txt`]: 'Group One',
  [`${L}/1000003/title_en.txt`]: 'One-three',
  // No group base title, one language.
  'bare.test/corp_en.txt': 'Bare',
  'bare.test/4/title_en.txt': 'Four',
  'bare.test/4/content_en.txt': 'four content',
  'esc.test/0/title_en.txt': 'A <b>&</b>',
  'esc.test/2/title_en.txt': '<b>Bold</b>',
  // The site's own home page.
  'own.test/favicon.ico': icon('O'),
  'own.test/corp_en.txt': 'Own',
  'own.test/index.html': OWN_HOME,
  'own.test/assets/app.css': 'body{background:url(/assets/bg.png)}',
  'own.test/assets/bg.png': 'PNGBYTES /assets/',
  'own.test/3/title_en.txt': 'never listed',
  // A home product instead of the listing.
  'home.test/conf.yaml': 'home: 7\n',
  'home.test/corp_en.txt': 'Home Corp',
  'home.test/0/title_en.txt': 'Home Group',
  'home.test/7/title_en.txt': 'Seven Product',
  'home.test/7/0/en.txt': 'product part text',
};

// Every case over each protocol, each against a server of its own.
for (const protocol of PROTOCOLS) describe(`over ${protocol.name}`, () => {
  let srv;
  before(async () => { srv = await startServer({ files: FILES, conf: PROTOCOLS_CONF }); });
  after(async () => { await srv?.close(); });
  const get = (p, host) => protocol.request(srv, { path: p, headers: { Host: host } });

  describe('listing page of group 0', () => {
    let res;
    let list;
    before(async () => {
      res = await get('/', L);
      list = tiles(res.text);
    });

    it('answers 200 with the page template and no-cache', () => {
      assert.equal(res.status, 200);
      assert.equal(res.headers['content-type'], 'text/html; charset=utf-8');
      assert.equal(res.headers['cache-control'], 'no-cache');
      assert.match(res.text, /^<!DOCTYPE html><html lang="en">/);
    });

    it('shows visible titled sections from the highest number down', () => {
      assert.deepEqual(list.map((t) => t.title),
        ['Thirteen movie', 'Twelve live', 'Ten ready-made', 'title_en.txt is empty', 'Eight on both', 'Five', 'Three']);
    });

    it('takes title, description, introduction and footer of the page from the group base', () => {
      assert.equal(title(res.text), 'Home Group');
      assert.match(res.text, /<meta name="description" content="group description">/);
      assert.match(res.text, /<div id="intro" class="introbox"><b>group intro<\/b><\/div>/);
      const { version, date } = buildStamp();
      assert.ok(res.text.includes(`<i>group footer</i><br>${version}  Powered by Ostrivo ${date}</div>`), res.text);
    });

    const expected = {
      'Three': { link: '/page/en/3', linkClass: 'anchor_ball', icon: '', image: `/${L}/3/page.webp`, content: '<em>three content</em>', footer: 'three footer' },
      'Five': { link: '/page/en/5', linkClass: 'anchor_need_login', icon: '/fixed/css/locked.png', image: '/fixed/css/no_image.webp', content: '', footer: '' },
      'Ten ready-made': { link: `https://${L}/${L}/10/?lang=en`, linkClass: 'anchor_ball', icon: '' },
      'Twelve live': { link: '/movie/en/12', linkClass: 'anchor_need_login', icon: '/fixed/css/live.png' },
      'Thirteen movie': { link: `http://${L}/movie/en/13`, linkClass: 'anchor_ball', icon: '/fixed/css/movie.png' },
    };
    for (const [name, want] of Object.entries(expected)) {
      it(`tile "${name}": link, class, icon and image`, () => {
        const tile = list.find((t) => t.title === name);
        assert.ok(tile, `tile ${name} present`);
        for (const [key, value] of Object.entries(want)) assert.equal(tile[key], value, key);
        // The overlay icon is a link to the tile's page; a tile without an icon
        // draws no overlay image (an empty source shows as a broken image).
        if (want.icon) assert.equal(tile.iconLink, tile.link);
        else assert.equal(tile.iconLink, undefined);
      });
    }

    it('lists only the 20 numbers of the group: section 25 has neither tile nor navigation entry', () => {
      assert.ok(!res.text.includes('Twenty-five'));
    });

    it('highlights the group entry; navbar sections of group 0 follow the group entries', () => {
      const entries = navLinks(res.text);
      assert.equal(entries[0], "<a href='/pages/en' style='background-color:#404040;'>Home Group</a>");
      assert.equal(entries[1], "<a href='/pages1/en' >Group One</a>");
      assert.deepEqual(entries.slice(2), ["<a href='/page/en/7' >Seven on navbar</a>", "<a href='/page/en/8' >Eight on both</a>"]);
    });

    it('switcher links are /pages/{code} for the offered languages', () => {
      assert.deepEqual(languages(res.text), [{ link: '/pages/en', name: 'English' }, { link: '/pages/jp', name: '日本語' }]);
    });
  });

  describe('language, groups and fallbacks', () => {
    it('/pages/jp renders in jp with the "en" files as fallback and jp links', async () => {
      const res = await get('/pages/jp', L);
      assert.equal(res.status, 200);
      assert.match(res.text, /^<!DOCTYPE html><html lang="ja">/);
      assert.match(res.text, /href="\/fixed\/css\/jp\.css"/);
      assert.match(res.text, /<div class="logo">リスト<\/div>/);
      const list = tiles(res.text);
      assert.equal(list.find((t) => t.link === '/page/jp/5')?.title, '五');
      assert.equal(list.find((t) => t.title === 'Ten ready-made')?.link, `https://${L}/${L}/10/?lang=jp`);
    });

    it('group 1 on /pages1: its own tiles and switcher links /pages1/{code}', async () => {
      const res = await get('/pages1', L);
      assert.equal(res.status, 200);
      assert.equal(title(res.text), 'Group One');
      assert.deepEqual(tiles(res.text).map((t) => [t.title, t.link]), [['One-three', '/page/en/1000003']]);
      assert.deepEqual(languages(res.text).map((l) => l.link), ['/pages1/en', '/pages1/jp']);
      assert.match(res.text, /<a href='\/pages1\/en' style='background-color:#404040;'>Group One<\/a>/);
    });

    it('a group without a base title keeps the default heading; one language draws no switcher', async () => {
      for (const p of ['/pages2', '/pages2/en']) {
        const res = await get(p, 'bare.test');
        assert.equal(res.status, 200);
        assert.equal(title(res.text), 'title_en.txt is empty');
        assert.match(res.text, /<meta name="description" content="--head description here--">/);
        assert.match(res.text, /<div id="intro" class="introbox">introduction<\/div>/);
        assert.deepEqual(tiles(res.text), []);
        assert.deepEqual(languages(res.text), []);
      }
      const home = await get('/', 'bare.test');
      assert.deepEqual(tiles(home.text).map((t) => [t.title, t.content, t.image]), [['Four', 'four content', '/fixed/css/no_image.webp']]);
    });

    it('title text is escaped in the document title and inserted as it is in the tile', async () => {
      const res = await get('/', 'esc.test');
      assert.equal(title(res.text), 'A &lt;b&gt;&amp;&lt;/b&gt;');
      assert.deepEqual(tiles(res.text).map((t) => t.title), ['<b>Bold</b>']);
    });
  });

  describe("the site's own index.html", () => {
    for (const p of ['/', '/pages/en', '/pages1', '/pages2/jp']) {
      it(`GET ${p} answers the page with /assets/ pointing at the copy`, async () => {
        const res = await get(p, 'own.test');
        assert.equal(res.status, 200);
        assert.equal(res.headers['content-type'], 'text/html');
        assert.equal(res.headers['cache-control'], 'no-cache');
        assert.equal(res.text, OWN_HOME.replaceAll('/assets/', '/own.test/_assets/'));
      });
    }

    it('its assets are relocated: the style sheet rewritten, the image copied as it is', async () => {
      await get('/', 'own.test');
      const css = await get('/own.test/_assets/app.css', 'own.test');
      assert.equal(css.status, 200);
      assert.equal(css.text, 'body{background:url(/own.test/_assets/bg.png)}');
      const png = await get('/own.test/_assets/bg.png', 'own.test');
      assert.equal(png.text, 'PNGBYTES /assets/');
    });
  });

  describe('home product named in conf.yaml', () => {
    for (const p of ['/', '/pages/en', '/pages1', '/pages2']) {
      it(`GET ${p} shows the product page of section 7`, async () => {
        const res = await get(p, 'home.test');
        assert.equal(res.status, 200);
        assert.equal(title(res.text), 'Seven Product');
        assert.match(res.text, /product part text/);
        assert.ok(!res.text.includes('class="introbox"'), 'not the listing page');
      });
    }
  });
});
