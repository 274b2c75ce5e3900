// The command line: --help, arguments it does not understand, -C, --version
// and the build stamp behind it, and --check on working directories with one
// of each finding, a clean one, and ones that are no working directory.

import { describe, it, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { BIN, REPO, startServer, buildStamp } from './lib/server.mjs';
import { icon, get } from './lib/client.mjs';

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

const SYNOPSIS_FORMS = [/^usage: ostrivo \[-C DIR\] /m, /^ +ostrivo \[-C DIR\] --check \[DIR\] /m,
  /^ +ostrivo --version /m, /^ +ostrivo --help \| -h /m];

describe('the command line', () => {
  for (const args of [['--help'], ['-h'], ['--check', '--help']]) {
    it(`${args.join(' ')}: the synopsis of every form, exit 0, nothing written`, () => {
      const wd = tree({});
      const r = spawnSync(BIN, args, { cwd: wd, encoding: 'utf8', timeout: 20000 });
      assert.equal(r.status, 0, r.stderr);
      for (const form of SYNOPSIS_FORMS) assert.match(r.stdout, form);
      assert.deepEqual(fs.readdirSync(wd), []);
    });
  }

  const wrong = [
    [['-v'], /"-v"/],
    [['--check=demo'], /"--check=demo"/],
    [['--version', 'x'], /"x"/],
    [['--serve'], /"--serve"/],
    [['.'], /"\."/],
    [['-C'], /-C needs a directory/],
    [['--check', 'a', 'b'], /"b"/],
  ];
  for (const [args, named] of wrong) {
    it(`${args.join(' ')}: one line naming it, the synopsis, exit 2, nothing read or written`, () => {
      const wd = tree({ 'conf.yaml': 'http: 1\n' });
      const r = spawnSync(BIN, args, { cwd: wd, encoding: 'utf8', timeout: 20000 });
      assert.equal(r.status, 2, r.stdout + r.stderr);
      const [first, ...rest] = r.stderr.split('\n');
      assert.match(first, /^ostrivo: /);
      assert.match(first, named);
      for (const form of SYNOPSIS_FORMS) assert.match(rest.join('\n'), form);
      assert.equal(r.stdout, '', 'no server log');
      assert.deepEqual(fs.readdirSync(wd), ['conf.yaml'], 'no secrets.yaml');
    });
  }

  it('-C DIR --check checks DIR', () => {
    const wd = tree({ 'conf.yaml': 'htp: 1\n', ...CLEAN_SITE });
    const r = check(['-C', wd, '--check'], os.tmpdir());
    assert.match(r.out, /conf\.yaml:1: unknown setting "htp" \(did you mean http\?\)/);
    assert.equal(r.status, 1);
    assert.match(check(['-C', path.join(wd, 'nothing-here')], os.tmpdir()).out, /nothing-here: not a directory/);
  });

  it('-C DIR serves DIR wherever the program is started', async () => {
    const srv = await startServer({ dashC: true, files: { 'pub/favicon.ico': icon('pub'), 'pub/x.txt': 'from DIR' } });
    try {
      const res = await get(srv.httpPort, '/pub/x.txt');
      assert.equal(res.text, 'from DIR');
      assert.ok(fs.existsSync(path.join(srv.wd, 'secrets.yaml')), 'secrets.yaml written into DIR');
    } finally {
      await srv.close();
    }
  });
});

describe('ostrivo --version', () => {
  it('prints the version and the build date and exits 0 without starting anything', () => {
    const wd = tree({ 'conf.yaml': 'http: 1\n' });
    const r = check(['--version'], wd);
    assert.equal(r.status, 0);
    assert.match(r.out, /^ostrivo \S+ \(built \d{4}-\d{2}-\d{2}\)\n$/);
    assert.deepEqual(fs.readdirSync(wd), ['conf.yaml'], 'nothing written (no secrets.yaml)');
  });

  it('names the release, the commits since it and the commit it was built from, and the day it was built', (t) => {
    if (process.env.OSTRIVO_BIN) return t.skip('a binary built elsewhere');
    const git = (...args) => spawnSync('git', args, { cwd: REPO, encoding: 'utf8' });
    const head = git('rev-parse', 'HEAD');
    if (head.status !== 0) return t.skip('not a git checkout');
    const release = /project\(ostrivo VERSION (\S+)/.exec(fs.readFileSync(path.join(REPO, 'CMakeLists.txt'), 'utf8'))[1];
    const tagged = git('rev-parse', '-q', '--verify', `refs/tags/v${release}^{commit}`).stdout.trim();
    const since = tagged || git('log', '-1', '--format=%H', '-Gproject\\(ostrivo VERSION', '--', 'CMakeLists.txt').stdout.trim();
    const count = git('rev-list', '--count', `${since}..HEAD`).stdout.trim();
    const { version, date } = buildStamp();
    const m = /^(\d+\.\d+)-(\d+)-g([0-9a-f]{7,})(-dirty)?$/.exec(version);
    assert.ok(m, `${version} is <release>-<commits>-g<commit>`);
    assert.equal(m[1], release);
    assert.equal(m[2], count, 'commits since the release (rebuild after committing)');
    assert.ok(head.stdout.trim().startsWith(m[3]), 'built from this commit (rebuild after committing)');
    // The stamp is made just before the program is linked: the same day, or
    // the day before when the build crossed midnight (UTC).
    const built = fs.statSync(BIN).mtime;
    const days = [0, 1].map((back) => new Date(built.getTime() - back * 86400000).toISOString().slice(0, 10));
    assert.ok(days.includes(date), `built ${date}, the binary's file is from ${days[0]}`);
  });
});

describe('the Debian version', () => {
  const debian = (name) => spawnSync(path.join(REPO, 'scripts/debian-version.sh'), [name], { encoding: 'utf8' }).stdout.trim();
  it('is <release>+<commits>.g<commit>, and orders by the commit count', () => {
    const cases = [
      ['1.0-148-g1328615', '1.0+148.g1328615'],
      ['1.0-9-gabcdef0-dirty', '1.0+9.gabcdef0.dirty'],
      ['2.0~rc1', '2.0~rc1'],
      ['8721843', '8721843'],
      ['feature_x', '0~feature.x'],
    ];
    for (const [name, want] of cases) assert.equal(debian(name), want, name);
    // Each pair: the first is older than the second, whatever their hashes.
    const older = [
      ['1.0-99-gfffffff', '1.0-148-g0000000'],
      ['1.0-148-g1328615', '1.0-148-g1328615-dirty'],
      ['1.0', '1.0-1-g0000000'],
      ['1.0-9999-gaaaaaaa', '1.1-0-gbbbbbbb'],
    ];
    for (const [a, b] of older) {
      const r = spawnSync('dpkg', ['--compare-versions', debian(a), 'lt', debian(b)]);
      assert.equal(r.status, 0, `${debian(a)} < ${debian(b)}`);
    }
  });
});

describe('the build stamp', () => {
  // cmake/BuildStamp.cmake runs at every build; here on its own.
  function stamp({ name = '', date = '', source = REPO, env = {} } = {}) {
    const out = path.join(tree({}), 'build_stamp.h');
    const r = spawnSync('cmake', [`-DVERSION_NAME=${name}`, `-DBUILD_DATE=${date}`, '-DFALLBACK_VERSION=1.0',
      `-DSOURCE_DIR=${source}`, `-DOUTPUT=${out}`, '-P', path.join(REPO, 'cmake/BuildStamp.cmake')],
    { encoding: 'utf8', env: { ...process.env, SOURCE_DATE_EPOCH: '', ...env } });
    assert.equal(r.status, 0, r.stderr);
    const text = fs.readFileSync(out, 'utf8');
    return { version: /OSTRIVO_VERSION_NAME "(.*)"/.exec(text)[1], date: /OSTRIVO_BUILD_DATE "(.*)"/.exec(text)[1] };
  }

  it('takes the date of SOURCE_DATE_EPOCH, for reproducible package builds', () => {
    assert.equal(stamp({ env: { SOURCE_DATE_EPOCH: '1765843200' } }).date, '2025-12-16');
  });

  it('is the project version outside a git checkout, and what the build sets when it sets one', () => {
    const plain = tree({ 'CMakeLists.txt': '' });
    assert.equal(stamp({ source: plain }).version, '1.0');
    assert.deepEqual(stamp({ name: '2.0~rc1', date: '2026-12-15', env: { SOURCE_DATE_EPOCH: '0' } }),
      { version: '2.0~rc1', date: '2026-12-15' });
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
      'pub/3/index.html': '<title>THE_TITLE</title>',
      'pub/7/title_jp.txt': 'Japanese only',
      'pub/4/content_en.txt': 'no title anywhere',
      'pub/1/files/tool.zip': 'not dated: listed as it is, nothing to say',
      'pub/1/files/tool-25o901.zip': 'a date with a letter',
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
      /^\|error\|conf\.yaml:2\|unknown setting "htps" \(did you mean https\?\); the server does not start$/,
      /^\|warning\|cert\/localhost\.crt\|expires in [012] days: put the renewed pair in its place and send SIGHUP/,
      /^\|error\|cert\/a\.test\.crt\|the pair does not load: .*does not match/,
      /^pub\|warning\|pub\/favicon\.ico\|missing: the directory is not mounted, so none of its files .* is served under \/pub\/; add favicon\.ico$/,
      /^pub\|warning\|pub\/logo\.png\|missing: the navigation bar shows a broken picture; add logo\.png$/,
      /^pub\|warning\|pub\/corp_jp\.txt\|the company name is empty: the navigation bar shows none; write it into the file$/,
      /^pub\|error\|pub\/conf\.yaml\|home names section 9, which does not exist$/,
      /^pub\|error\|pub\/index\.html\|"\/assets\/gone\.png" names a file missing from pub\/assets$/,
      /^pub\|warning\|pub\/1\/files\/tool-25o901\.zip\|the date "25o901" is not six digits \(yymmdd\): older versions of tool\.zip are pruned by its byte order; rename it/,
      /^pub\|warning\|pub\/1\/files\/desc\/ghost\.txt\|describes no download in pub\/1\/files: it is never shown; name it after a download$/,
      /^pub\|error\|pub\/2\/movie\.m3u8\|names the missing segment seg1\.ts$/,
      /^pub\|warning\|pub\/3\/title_jp\.txt\|no title in jp: the ready-made page in jp \(\/pub\/3\/\?lang=jp\) shows READ_TITLE_FAILURE as its title; add title_jp\.txt$/,
      /^pub\|warning\|pub\/7\/title_en\.txt\|no title in en: the section is missing from pages in en; add title_en\.txt$/,
      /^pub\|warning\|pub\/4\/title_en\.txt\|no title in any offered language: the section is shown nowhere; add title_en\.txt$/,
      /^shop\|error\|shop\/conf\.yaml:\d+\|YAML syntax error at column \d+: .*; home and style count as 0$/,
    ];
    for (const re of want) assert.ok(got.some((g) => re.test(g)), `missing ${re}\n${r.out}`);
    assert.equal(got.length, want.length, r.out);
    assert.equal(r.status, 1);
  });

  it('judges each value by what its setting allows, with the line, what is allowed and the nearest key', () => {
    const wd = tree({
      'conf.yaml': '# ports\nhttp: eighty\nhttps: 99999\ntls_min_version: "1.4"\nstatus_listen: 9145\ndomian: x\n'
        + 'header_timeout: 30\n',
      ...CLEAN_SITE,
    });
    certFor(wd, 'localhost', 90);
    const r = check(['--check'], wd);
    const got = findings(r.out).map((f) => `${f.site}|${f.level}|${f.path}|${f.message}`);
    const want = [
      /^\|error\|conf\.yaml:2\|bad value for setting http: "eighty" is not allowed; allowed: a port number from 1 to 65535, or "address:port" such as "127\.0\.0\.1:8080" or "\[::1\]:8080"; the server does not start$/,
      /^\|error\|conf\.yaml:3\|bad value for setting https: "99999" is not allowed; allowed: a port number from 1 to 65535, or "address:port".*; the server does not start$/,
      /^\|error\|conf\.yaml:4\|bad value for setting tls_min_version: "1\.4" is not allowed; allowed: one of "1\.0", "1\.1", "1\.2", "1\.3"; the server does not start$/,
      /^\|error\|conf\.yaml:5\|bad value for setting status_listen: "9145" is not allowed; allowed: "address:port".*; the server does not start$/,
      /^\|error\|conf\.yaml:6\|unknown setting "domian" \(did you mean domain\?\); the server does not start$/,
    ];
    assert.equal(got.length, want.length, r.out);
    want.forEach((re, i) => assert.match(got[i], re));
    assert.match(r.out, /^5 errors, 0 warnings$/m);
    assert.equal(r.status, 1);
  });

  it('the demo: nothing to report once it has its certificate, as scripts/run-demo.sh makes it', () => {
    const untouched = check(['--check', path.join(REPO, 'demo')], os.tmpdir());
    assert.deepEqual(findings(untouched.out).map((f) => `${f.level} ${f.path}`), ['warning cert/localhost.crt'],
      untouched.out);
    assert.match(untouched.out, /cert\/localhost\.crt: no default certificate pair: HTTPS handshakes .* fail; put the pair there/);
    const wd = tree({});
    fs.cpSync(path.join(REPO, 'demo'), wd, { recursive: true });
    certFor(wd, 'localhost', 90);
    const r = check(['--check'], wd);
    assert.deepEqual(findings(r.out), [], r.out);
    assert.match(r.out, /^0 errors, 0 warnings$/m);
    assert.equal(r.status, 0);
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
    ['a conf.yaml that is no mapping', () => tree({ 'conf.yaml': '- http\n- 80\n' }), /conf\.yaml:1: not a mapping of settings: each line is "key: value"; the server does not start/],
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
