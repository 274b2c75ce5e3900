// The navigation bar: group entries with their dropdowns, top-level sections,
// highlighting, the marker files and the three link forms. Read through the
// product page, which shows the bar of its section group.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { startServer } from './lib/server.mjs';
import { get } from './lib/client.mjs';
import { anchors } from './lib/html.mjs';

const HL = "style='background-color:#404040;'";

function section(files, site, n, titleText, markers = []) {
  if (titleText !== null) files[`${site}/${n}/title_en.txt`] = titleText;
  else files[`${site}/${n}/`] = '';
  for (const m of markers) files[`${site}/${n}/${m}`] = '';
}

const FILES = {};
// Site "nav": groups 0 and 2 titled, group 1 not.
FILES['nav/corp_en.txt'] = 'Nav';
section(FILES, 'nav', 0, 'Home');
section(FILES, 'nav', 1, 'One');
section(FILES, 'nav', 2, 'Two');
section(FILES, 'nav', 5, 'Five');
section(FILES, 'nav', 3, 'Three', ['on_navbar.txt']);
section(FILES, 'nav', 4, 'Four', ['on_both.txt']);
section(FILES, 'nav', 6, 'Six', ['index.html', 'movie.m3u8', 'on_navbar.txt']);
section(FILES, 'nav', 7, 'Seven', ['index.html', 'movie.m3u8', 'on_https.txt', 'on_http.txt', 'on_navbar.txt']);
section(FILES, 'nav', 8, 'Eight', ['index.html', 'on_http.txt', 'on_navbar.txt']);
section(FILES, 'nav', 9, 'Nine', ['index.html', 'need_login.txt', 'on_navbar.txt']);
section(FILES, 'nav', 10, 'Ten', ['movie.m3u8', 'on_https.txt']);
section(FILES, 'nav', 11, 'Eleven', ['need_login.txt', 'on_navbar.txt']);
section(FILES, 'nav', 12, null, ['on_navbar.txt']); // no title: nowhere
section(FILES, 'nav', 1000000, null);
section(FILES, 'nav', 1000001, 'G1 one');
section(FILES, 'nav', 2000000, 'Group two');
section(FILES, 'nav', 2000003, 'G2 three');
section(FILES, 'nav', 2000005, 'G2 five', ['on_navbar.txt']);
FILES['nav/0005/title_en.txt'] = 'leading zeros name no section';
// Site "untitled": no title in directory 0, one in 1000000.
FILES['untitled/corp_en.txt'] = 'U';
section(FILES, 'untitled', 0, null);
section(FILES, 'untitled', 1000000, 'G1');
section(FILES, 'untitled', 1000002, 'G1 two');
section(FILES, 'untitled', 3, 'Top three', ['on_navbar.txt']);
section(FILES, 'untitled', 4, 'In no dropdown');
// Site "site:9000": a Host value with a port names it, and absolute links keep the port.
FILES['site:9000/corp_en.txt'] = 'P';
section(FILES, 'site:9000', 0, 'Home');
section(FILES, 'site:9000', 7, 'Seven', ['index.html', 'on_https.txt', 'on_navbar.txt']);
// Site "manygroups": a titled group 3000000 links to a route that does not exist.
FILES['manygroups/corp_en.txt'] = 'M';
for (const g of [0, 1000000, 2000000, 3000000]) section(FILES, 'manygroups', g, `G${g}`);
section(FILES, 'manygroups', 1, 'S1');

let srv;
before(async () => { srv = await startServer({ files: FILES }); });
after(async () => { await srv?.close(); });

async function bar(host, path) {
  const res = await get(srv.httpPort, path, host);
  assert.equal(res.status, 200, `${host} ${path}: ${res.text.slice(0, 200)}`);
  return anchors(res.text);
}

describe('navigation bar', () => {
  it('lists the group entry with its dropdown highest number first, then group 0 top-level sections', async () => {
    const got = await bar('nav', '/page/en/5');
    assert.deepEqual(got.map((a) => a.link), [
      "<a href='/pages/en' >Home</a>",
      "<a href='/page/en/3' >Three</a>",
      "<a href='/page/en/4' >Four</a>",
      "<a href='/pub/6/?lang=en'  >Six</a>",
      "<a href='https://nav/pub/7/?lang=en'  >Seven</a>",
      "<a href='http://nav/pub/8/?lang=en'  >Eight</a>",
      "<a href='/pub/9/?lang=en'  class='anchor_need_login'>Nine</a>",
      "<a href='/page/en/11' >Eleven</a>",
    ]);
    // Dropdown of group 0: 10, 5 (highlighted), 2, 1; on_navbar / on_both sections left it.
    assert.deepEqual(got[0].subLinks, [
      "<a href='https://nav/movie/en/10' >Ten</a>",
      `<a href='/page/en/5' ${HL}>Five</a>`,
      "<a href='/page/en/2' >Two</a>",
      "<a href='/page/en/1' >One</a>",
    ]);
    for (const a of got.slice(1)) assert.deepEqual(a.subLinks, []);
  });

  it('stops the group entries at the first group without a title; group 2 shows its sections on its own pages', async () => {
    const got = await bar('nav', '/page/en/2000005');
    const links = got.map((a) => a.link);
    assert.equal(links.filter((l) => l.includes('/pages')).length, 1, 'only the group 0 entry');
    assert.ok(!links.some((l) => l.includes('Group two')));
    assert.equal(links.at(-1), `<a href='/page/en/2000005' ${HL}>G2 five</a>`);
    assert.ok(!got[0].link.includes(HL), 'group 0 is not highlighted on a group 2 page');
    // On group 0's pages the group 2 top-level section is not shown.
    const home = await bar('nav', '/page/en/1');
    assert.ok(!home.some((a) => a.link.includes('G2 five')));
  });

  it('highlights the group entry of product 0 and uses the Host value in absolute links', async () => {
    const got = await bar('nav', '/page/en/0');
    assert.equal(got[0].link, `<a href='/pages/en' ${HL}>Home</a>`);
    const withPort = await bar('site:9000', '/page/en/0');
    assert.equal(withPort[1].link, "<a href='https://site:9000/pub/7/?lang=en'  >Seven</a>");
  });

  it('without a title in directory 0 has no group entries, but still the top-level sections of group 0', async () => {
    const got = await bar('untitled', '/page/en/3');
    assert.deepEqual(got.map((a) => a.link), [`<a href='/page/en/3' ${HL}>Top three</a>`]);
  });

  it('links a titled group 3000000 to /pages3, which answers the not-found page', async () => {
    const got = await bar('manygroups', '/page/en/1');
    assert.deepEqual(got.map((a) => a.link), [
      "<a href='/pages/en' >G0</a>",
      "<a href='/pages1/en' >G1000000</a>",
      "<a href='/pages2/en' >G2000000</a>",
      "<a href='/pages3/en' >G3000000</a>",
    ]);
    assert.deepEqual(got[0].subLinks, [`<a href='/page/en/1' ${HL}>S1</a>`]);
    const res = await get(srv.httpPort, '/pages3/en', 'manygroups');
    assert.equal(res.status, 410);
  });

  it('shows a new section on the next request', async () => {
    const fs = await import('node:fs/promises');
    await fs.mkdir(`${srv.wd}/nav/13`);
    await fs.writeFile(`${srv.wd}/nav/13/title_en.txt`, 'Thirteen');
    await fs.writeFile(`${srv.wd}/nav/13/on_navbar.txt`, '');
    const got = await bar('nav', '/page/en/5');
    assert.equal(got.at(-1).link, "<a href='/page/en/13' >Thirteen</a>");
  });
});
