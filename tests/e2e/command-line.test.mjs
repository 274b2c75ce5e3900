// The command line: --version, and --check on working directories with one
// of each finding, a clean one, and ones that are no working directory.

import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { BIN, makeCert } from './lib/server.mjs';
import { icon } from './lib/client.mjs';

const dirs = [];
after(() => { for (const d of dirs) fs.rmSync(d, { recursive: true, force: true }); });

function tree(files) {
  const wd = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-check-'));
  dirs.push(wd);
  for (const [rel, content] of Object.entries(files)) {
    if (content === null) continue; // left out of this tree
    const p = path.join(wd, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, content);
  }
  return wd;
}

/** A pair valid for `days` days, into wd/cert/name.crt/.key. */
function certFor(wd, name, days) {
  const dir = path.join(wd, 'cert');
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', String(days), '-subj', `/CN=${name}`, '-keyout', path.join(dir, `${name}.key`),
    '-out', path.join(dir, `${name}.crt`)], { stdio: 'ignore' });
}

function check(args, cwd) {
  const r = spawnSync(BIN, args, { cwd, encoding: 'utf8', timeout: 20000 });
  return { status: r.status, out: r.stdout + r.stderr };
}

/** The finding lines: [{ level, path, message }] under their site heading. */
function findings(out) {
  const list = [];
  let site = null;
  for (const line of out.split('\n')) {
    const heading = /^(working directory|site (.+))$/.exec(line);
    if (heading) { site = heading[2] ?? ''; continue; }
    const m = /^ {2}(error|warning) +(\S+): (.*)$/.exec(line);
    if (m) list.push({ site, level: m[1], path: m[2], message: m[3] });
  }
  return list;
}

const CLEAN_SITE = {
  'pub/favicon.ico': icon('pub'),
  'pub/logo.png': 'png',
  'pub/corp_en.txt': 'Example Ltd',
  'pub/corp_jp.txt': 'Example KK',
  'pub/conf.yaml': 'home: 1\nstyle: 1\n',
  'pub/index.html': '<link href="/assets/site.css"><script src="/assets/js/app.js?v=2"></script>',
  'pub/assets/site.css': 'body{}',
  'pub/assets/js/app.js': '1',
  'pub/1/title_en.txt': 'Tools',
  'pub/1/title_jp.txt': 'ツール',
  'pub/1/files/tool-250901.zip': 'z',
  'pub/1/files/desc/tool.txt': 'The tool',
  'pub/2/title_en.txt': 'Film',
  'pub/2/title_jp.txt': 'Film',
  'pub/2/movie.m3u8': '#EXTM3U\n#EXTINF:4,\nseg0.ts\n#EXT-X-ENDLIST\n',
  'pub/2/seg0.ts': 'ts',
};

describe('ostrivo --version', () => {
  it('prints the version and the build date and exits 0 without starting anything', () => {
    const wd = tree({ 'conf.yaml': 'http: 1\n' });
    const r = check(['--version'], wd);
    assert.equal(r.status, 0);
    assert.match(r.out, /^ostrivo \S+ \(built \d{4}-\d{2}-\d{2}\)\n$/);
    assert.deepEqual(fs.readdirSync(wd), ['conf.yaml'], 'nothing written (no secrets.yaml)');
  });
});

describe('ostrivo --check', () => {
  it('finds nothing in a clean working directory and exits 0', () => {
    const wd = tree({ 'conf.yaml': 'http: 8080\nhttps: 8443\ndomain: localhost\nstatus_listen: "127.0.0.1:9145"\n', ...CLEAN_SITE });
    certFor(wd, 'localhost', 90);
    const r = check(['--check', wd], os.tmpdir());
    assert.deepEqual(findings(r.out), [], r.out);
    assert.match(r.out, /^0 errors, 0 warnings$/m);
    assert.equal(r.status, 0, r.out);
    assert.deepEqual(fs.readdirSync(wd).sort(), ['cert', 'conf.yaml', 'pub'], 'nothing written');
  });

  it('reports one of each finding with its level and path, and exits 1', () => {
    const wd = tree({
      'conf.yaml': 'http: 8080\nhtps: 8443\n',
      ...CLEAN_SITE,
      'pub/favicon.ico': null,
      'pub/logo.png': null,
      'pub/corp_jp.txt': '\n',
      'pub/conf.yaml': 'home: 9\n',
      'pub/index.html': '<img src="/assets/gone.png"><link href="/assets/site.css">',
      'pub/3/title_en.txt': 'English only',
      'pub/4/content_en.txt': 'no title anywhere',
      'pub/1/files/tool.zip': 'not dated',
      'pub/1/files/desc/ghost.txt': 'describes nothing',
      'pub/2/movie.m3u8': '#EXTM3U\nseg0.ts\nseg1.ts\n',
      'shop/favicon.ico': icon('shop'),
      'shop/corp_en.txt': 'Shop',
      'shop/logo.png': 'png',
      'shop/conf.yaml': 'home: [1\n',
    });
    certFor(wd, 'localhost', 2);
    certFor(wd, 'a.test', 90);
    certFor(wd, 'b.test', 90);
    fs.copyFileSync(path.join(wd, 'cert/b.test.key'), path.join(wd, 'cert/a.test.key'));
    const r = check(['--check'], wd);
    const got = findings(r.out).map((f) => `${f.site}|${f.level}|${f.path}|${f.message}`);
    const want = [
      /^\|error\|conf\.yaml\|unknown setting "htps"/,
      /^\|warning\|cert\/localhost\.crt\|expires in [012] days$/,
      /^\|error\|cert\/a\.test\.crt\|the pair does not load: .*does not match/,
      /^pub\|warning\|pub\/favicon\.ico\|missing/,
      /^pub\|warning\|pub\/logo\.png\|missing/,
      /^pub\|warning\|pub\/corp_jp\.txt\|the company name is empty$/,
      /^pub\|error\|pub\/conf\.yaml\|home names section 9, which does not exist$/,
      /^pub\|error\|pub\/index\.html\|"\/assets\/gone\.png" names a file missing from pub\/assets$/,
      /^pub\|warning\|pub\/1\/files\/tool\.zip\|not a dated name/,
      /^pub\|warning\|pub\/1\/files\/desc\/ghost\.txt\|describes no download/,
      /^pub\|error\|pub\/2\/movie\.m3u8\|names the missing segment seg1\.ts$/,
      /^pub\|warning\|pub\/3\/title_jp\.txt\|no title in jp: the English title shows$/,
      /^pub\|warning\|pub\/4\/title_en\.txt\|no title in any offered language/,
      /^shop\|error\|shop\/conf\.yaml\|not a YAML mapping/,
    ];
    for (const re of want) assert.ok(got.some((g) => re.test(g)), `missing ${re}\n${r.out}`);
    assert.equal(got.length, want.length, r.out);
    assert.equal(r.status, 1);
  });

  it('warnings alone leave the exit status 0', () => {
    const wd = tree({ 'conf.yaml': 'http: 8080\n', ...CLEAN_SITE, 'pub/logo.png': null });
    const r = check(['--check', '.'], wd);
    assert.deepEqual(findings(r.out).map((f) => `${f.level} ${f.path}`),
      ['warning cert/localhost.crt', 'warning pub/logo.png'], r.out);
    assert.equal(r.status, 0);
  });

  const bad = [
    ['a directory that does not exist', () => path.join(os.tmpdir(), 'ostrivo-no-such-dir'), /not a directory/],
    ['an empty directory', () => tree({}), /not a working directory/],
    ['a conf.yaml that is no mapping', () => tree({ 'conf.yaml': '- http\n- 80\n' }), /conf\.yaml: not a YAML mapping/],
    ['an unreadable corp file', () => {
      const wd = tree({ 'conf.yaml': 'http: 1\n', ...CLEAN_SITE });
      fs.mkdirSync(path.join(wd, 'pub/corp_cn.txt'));
      return wd;
    }, /pub\/corp_cn\.txt: cannot be read/],
  ];
  for (const [name, make, line] of bad) {
    it(`${name}: one clear line and exit 1`, () => {
      const r = check(['--check', make()], os.tmpdir());
      assert.match(r.out, line);
      assert.equal(r.status, 1, r.out);
    });
  }
});
