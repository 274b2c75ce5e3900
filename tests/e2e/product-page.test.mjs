// The product page: parts 0 to 20 with their fallbacks, the end of the
// enumeration, LOCATION, line breaks, head additions, the language list and
// the not-found answers, over HTTP/1.1, HTTP/2 and HTTP/3. Nothing is cached.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';

import { startServer } from './lib/server.mjs';
import { PROTOCOLS, PROTOCOLS_CONF, WEBP } from './lib/client.mjs';
import { head, languages, partIds, title } from './lib/html.mjs';

const P = 'shop/5';
const FILES = {
  'shop/corp_en.txt': 'Shop',
  'shop/corp_cn.txt': 'Shop cn',
  'shop/favicon.ico': 'ico',
  [`${P}/title_en.txt`]: 'Widget <b>',
  [`${P}/title_cn.txt`]: 'Widget cn',
  [`${P}/description_en.txt`]: 'Desc en',
  [`${P}/content_en.txt`]: 'Content en',
  [`${P}/content_cn.txt`]: 'Content cn',
  // Part 0: a text part with its own head, html and every text fallback.
  [`${P}/0/en.txt`]: 'a\nb',
  [`${P}/0/cn.txt`]: '<div>x\ny</div>',
  [`${P}/0/en_right.txt`]: 'right en',
  [`${P}/0/head.html`]: '<meta name="h0">',
  [`${P}/0/part.html`]: '<i>/LOCATION/x.png LOCATION</i>',
  // Part 1: an image part with white text.
  [`${P}/1/en_center.txt`]: 'over image',
  [`${P}/1/1.webp`]: WEBP,
  [`${P}/1/2.webp`]: WEBP,
  [`${P}/1/4.webp`]: WEBP,
  [`${P}/1/white.txt`]: '',
  // Part 2: an empty text, a script without part.html and a head addition.
  [`${P}/2/en.txt`]: '',
  [`${P}/2/part.js`]: "var img = '/LOCATION/y.png';",
  [`${P}/2/head.html`]: '<meta name="h2">',
  // Part 3: an English text that exists but is empty.
  [`${P}/3/en.txt`]: '',
  // Part 4: pictures only: the enumeration ends here.
  [`${P}/4/2.webp`]: WEBP,
  [`${P}/4/3.webp`]: WEBP,
  [`${P}/4/4.webp`]: WEBP,
  [`${P}/4/head.html`]: '<meta name="h4">',
  [`${P}/5/en.txt`]: 'never shown',
  // No part 0 at all.
  'shop/6/title_en.txt': 'No parts',
  'shop/6/1/en.txt': 'part one only',
  // Twenty-two parts: only 0 to 20 are read.
  'shop/7/title_en.txt': 'Many',
  'shop/intro/title_en.txt': 'Intro',
  'shop/intro/0/en.txt': 'intro text',
  'shop/1/title_en.txt': 'Nav one',
  'shop/1000000/title_en.txt': 'Group one',
  'shop/0/title_en.txt': 'Home',
  'shop/1000001/title_en.txt': 'G1 one',
  'shop/1000001/on_navbar.txt': '',
  'shop/1000005/title_en.txt': 'G1 five',
  'shop/1000005/0/en.txt': 'x',
  'shop/notes.txt': 'not a directory',
  'shop/files/title_en.txt': 'x',
};
for (let n = 0; n <= 21; n++) FILES[`shop/7/${n}/en.txt`] = `part ${n}`;

// The three wide-screen text blocks of a text part.
function textBlocks(html, id) {
  const m = new RegExp(`<div class="parent-three" id="${id}"><div class="big_show"><div class="center-outer">` +
    `<div class="center-full-left" id="${id}_1">([\\s\\S]*?)</div>` +
    `<div class="center-full-width" id="${id}_0">([\\s\\S]*?)</div>` +
    `<div class="center-full-right" id="${id}_2">([\\s\\S]*?)</div></div></div></div>`).exec(html);
  return m ? m.slice(1) : null;
}

// Every case over each protocol, each against a server of its own (a case edits the content).
for (const protocol of PROTOCOLS) describe(`product page over ${protocol.name}`, () => {
  let srv;
  before(async () => { srv = await startServer({ files: FILES, conf: PROTOCOLS_CONF }); });
  after(async () => { await srv?.close(); });
  const page = (path, host = 'shop', headers = {}) => protocol.request(srv, { path, headers: { Host: host, ...headers } });

  it('shows the parts up to the first empty one, with the text fallbacks, LOCATION and line breaks', async () => {
    const res = await page('/page/en/5');
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(res.headers['cache-control'], 'no-cache');
    const html = res.text;
    assert.deepEqual(partIds(html), ['q0', 'q1']); // q2 and q3 write no block; q4 ends the list
    assert.ok(!html.includes('never shown'));
    assert.deepEqual(textBlocks(html, 'q0'), ['a<br />b', '', 'right en']);
    assert.ok(html.includes('<div class="small_show">a<br />b</div><div class="small_show"></div><div class="small_show">right en</div>'));
    assert.ok(html.includes('<i>/shop/5/0/x.png shop/5/0</i>'), 'every LOCATION replaced, without a leading slash');
    // Part 1: an image part, white text, images by existence.
    assert.ok(html.includes('<div class="container" id="q1"><picture><source media="(max-width:1040px)" srcset="/shop/5/1/2.webp">' +
      '<source media="(max-width:1340px)" srcset=""><img class="center-img" src="/shop/5/1/4.webp" id="q1_0" alt=""></picture>'));
    assert.ok(html.includes('<div class="centered" id="q1_3" style="color:#b0b0b0">over image</div>'));
    // Part 2: an empty text writes no block, so only its body, which is just the script.
    assert.ok(html.includes("</div></div></div></div><script>var img = '/shop/5/2/y.png';</script><script>"));
    // Part 3 is shown with TextOK empty, so it writes no block (the last test shows it did not end the list).
    assert.ok(!html.includes('id="q3"'));
    // Head additions of parts 0 and 2 in that order; the part that ends the list adds nothing.
    const h = head(html);
    assert.ok(h.indexOf('<meta name="h0">') > 0 && h.indexOf('<meta name="h0">') < h.indexOf('<meta name="h2">'));
    assert.ok(!html.includes('h4'));
    assert.equal(title(html), 'Widget &lt;b&gt;');
    assert.ok(h.includes('<meta name="description" content="Desc en">'));
    assert.ok(h.includes('<html lang="en">') || html.startsWith('<!DOCTYPE html><html lang="en">'));
    assert.ok(html.includes('<img src="/shop/logo.png" style="height:48px" alt="IMG"><div class="logo">Shop</div>'));
  });

  it('falls back text by text to English, the description to content in the same language only', async () => {
    const cn = (await page('/page/cn/5')).text;
    assert.ok(cn.startsWith('<!DOCTYPE html><html lang="zh-Hans">'));
    assert.equal(title(cn), 'Widget cn');
    assert.deepEqual(textBlocks(cn, 'q0'), ['<div>x\ny</div>', '', 'right en']); // "</div>" keeps its line feeds
    assert.ok(head(cn).includes('<meta name="description" content="Content cn">'));
    assert.ok(cn.includes('<div class="logo">Shop cn</div>'));
    assert.deepEqual(languages(cn), [{ link: '/page/en/5', name: 'English' }, { link: '/page/cn/5', name: '简体' }]);
    // jp is not offered: the site's first language serves; the query wins over the route.
    const q = (await page('/page/jp/5?lang=cn')).text;
    assert.equal(title(q), 'Widget cn');
  });

  it('renders a product with only an English title in every language', async () => {
    const res = await page('/page/cn/intro');
    assert.equal(res.status, 200);
    assert.equal(title(res.text), 'Intro');
    assert.deepEqual(textBlocks(res.text, 'q0'), ['intro text', '', '']);
    assert.ok(head(res.text).includes('<meta name="description" content="">'));
  });

  it('has no parts without a part 0, and reads at most parts 0 to 20', async () => {
    const none = await page('/page/en/6');
    assert.equal(none.status, 200);
    assert.deepEqual(partIds(none.text), []);
    assert.ok(none.text.includes('function onResize()'));
    const many = await page('/page/en/7');
    const ids = partIds(many.text);
    assert.equal(ids.length, 21);
    assert.equal(ids.at(-1), 'q20');
    assert.ok(!many.text.includes('part 21'));
  });

  it('shows the navigation of the product number\'s section group', async () => {
    const g1 = (await page('/page/en/1000005')).text;
    assert.ok(g1.includes("<a href='/page/en/1000001' >G1 one</a>"));
    const intro = (await page('/page/en/intro')).text;
    assert.ok(!intro.includes('G1 one'));
  });

  it('answers 410 with the not-found page for a missing title and names that leave the product directory', async () => {
    const paths = ['/page/en/404', '/page/en/..', '/page/en/%2e%2e', '/page/en/.', '/page/en/a%5Cb',
      '/page/en/..%5C..%5Cshop%5C5', '/page/en/..%2Fshop%2F5', '/page/en/notes.txt', '/page/en/%00'];
    for (const path of paths) {
      const res = await page(path);
      assert.ok(res.status === 410 || res.status === 400, `${path}: ${res.status}`);
      if (res.status === 410) assert.match(res.text, /<title>NOT FOUND<\/title>/, path);
      assert.ok(!res.text.includes('Widget'), path);
    }
    const plain = await page('/page/en/404');
    assert.equal(plain.status, 410);
  });

  it('shows an edit of any content file on the next request', async () => {
    const before = (await page('/page/en/5')).text;
    assert.ok(before.includes('right en'));
    await fs.writeFile(`${srv.wd}/${P}/0/en_right.txt`, 'right edited');
    await fs.writeFile(`${srv.wd}/${P}/4/en.txt`, 'now part 4 shows');
    const after = (await page('/page/en/5')).text;
    assert.ok(after.includes('right edited'));
    assert.deepEqual(partIds(after), ['q0', 'q1', 'q4', 'q5']); // part 5 is reached now
    assert.ok(head(after).includes('<meta name="h4">'));
  });
});
