// Whisper accounts, tokens and messages against the private MariaDB, checked
// with jsonwebtoken and mysql2, over HTTP/1.1, HTTP/2 and HTTP/3; then the database
// going away and coming back under a running server (over HTTP/1.1: what is
// tried there is the database, not the protocol).
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import jwt from 'jsonwebtoken';
import { REPO, freePort, sleep, waitForPortClosed } from './lib/server.mjs';
import { PROTOCOLS, PROTOCOLS_CONF, get, sha256 } from './lib/client.mjs';
import { startServiceServer, call, SECRETS, DOMAIN, testDb, makeDatabases, dropDatabases } from './lib/services.mjs';
import { waitFor } from './lib/wait.mjs';

const YEAR = 31536000000;
const MONTH = 2592000000;
const LOG_EXPIRE = 7258086000000;
let srv;
// How a request reaches a server: over one protocol of the table. `via` is
// the running suite's way to its server.
const over = (protocol, server) => (options) => protocol.request(server, options);
const http1 = (server) => over(PROTOCOLS[0], server);
let via;
const wlogin = (body, to = via) => call(0, { method: 'POST', path: '/whisperLogin', json: body, send: to });
const send = (token, dst, msg, to = via) => call(0, { method: 'POST', path: '/whisper', token, form: { dst, msg }, send: to });
const fetchMsgs = (token, to = via) => call(0, { path: '/whisper', token, send: to });
async function register(name) {
  const res = await wlogin({ username: name, password: `pw-${name}`, register: true });
  assert.equal(res.status, 200, res.text);
  return res.json.token;
}

for (const protocol of PROTOCOLS) describe(`whisper on a running database over ${protocol.name}`, () => {
  before(async () => {
    srv = await startServiceServer({ conf: PROTOCOLS_CONF });
    via = over(protocol, srv);
  });
  after(async () => { await srv?.cleanup(); });

  test('the four seeded accounts; a restart changes none of them and brings back a deleted one', async () => {
    const c = await srv.sql('whisper');
    const [rows] = await c.query('SELECT name, pswd, stamp, expire, phone, email FROM account ORDER BY name');
    assert.deepEqual(rows.map((r) => r.name), ['admin', 'alice', 'bob', 'log']);
    const byName = Object.fromEntries(rows.map((r) => [r.name, r]));
    // Seeded hashed (the login tests show the seed passwords' digests log in).
    for (const name of ['admin', 'log', 'alice', 'bob']) assert.match(byName[name].pswd, /^\$argon2id\$/, name);
    assert.equal(Number(byName.bob.expire) - Number(byName.bob.stamp), 1576800000000);
    assert.deepEqual([byName.alice.phone, byName.alice.email], ['555-0100', 'seed@ostrivo.test']);

    await c.query("UPDATE account SET expire = 123, pswd = 'changed' WHERE name = 'admin'");
    await c.query("DELETE FROM account WHERE name = 'bob'");
    const again = await startServiceServer({ databases: srv.db });
    try {
      const [after] = await c.query('SELECT name, pswd, expire FROM account ORDER BY name');
      const a = Object.fromEntries(after.map((r) => [r.name, r]));
      assert.deepEqual([a.admin.pswd, Number(a.admin.expire)], ['changed', 123]);
      assert.ok(a.bob, 'bob was seeded again');
      assert.equal(Number(a.alice.expire), Number(byName.alice.expire));
    } finally {
      await again.cleanup();
    }
    await c.query("UPDATE account SET expire = ?, pswd = ? WHERE name = 'admin'", [Date.now() + YEAR, sha256(SECRETS.whisper_seed_password1)]);
  });

  test('registration: the row, the token, and a second registration refused quietly', async () => {
    const t0 = Date.now();
    const res = await wlogin({ username: 'carol', password: 'secret', register: true, phone: '12', email: 'c@x' });
    assert.equal(res.status, 200);
    assert.deepEqual(Object.keys(res.json), ['prj', 'team', 'token', 'user']);
    assert.deepEqual([res.json.prj, res.json.team, res.json.user], ['whisper', 'whisper', 'carol']);
    const claims = jwt.verify(res.json.token, SECRETS.whisper_token_key, { algorithms: ['HS256'] });
    assert.deepEqual(Object.keys(claims), ['iss', 'sub', 'exp', 'iat', 'jti']);
    assert.deepEqual([claims.iss, claims.sub, claims.jti, claims.exp - claims.iat], ['whisper', 'whisper/whisper', 'carol', 2592000]);
    const c = await srv.sql('whisper');
    const [[row]] = await c.query("SELECT * FROM account WHERE name = 'carol'");
    assert.ok(Number(row.stamp) >= t0 && Number(row.stamp) <= Date.now());
    assert.equal(Number(row.expire) - Number(row.stamp), YEAR);
    assert.match(row.pswd, /^\$argon2id\$/);
    assert.deepEqual([row.phone, row.email], ['12', 'c@x']);

    const { messages } = await srv.logOf(async () => {
      for (const body of [{ username: 'carol', password: 'other', register: true },
        { username: 'carol', password: 'secret', register: true }]) {
        const again = await wlogin(body);
        assert.equal(again.status, 404);
        assert.equal(again.text, '{"error":"username or password is incorrect"}');
      }
      const wrong = await wlogin({ username: 'carol', password: 'nope' });
      assert.equal(wrong.status, 404);
    });
    const lines = messages.filter((l) => l === 'error jkfiafjclmv');
    assert.equal(lines.length, 1, `only the wrong password logs it:\n${messages.join('\n')}`);
    assert.ok(!srv.lines.some((l) => l.includes(res.json.token)), 'tokens are never logged');
  });

  test('bad bodies get the binder text; a login moves a seeded expiry to one year', async () => {
    for (const [body, re] of [[{ username: 'a', password: 'b', register: 'yes' }, /register/],
      [{ username: 'a' }, /password.*required/], ['[1,2]', /LoginInput/], ['{', /parse error/]]) {
      const res = await wlogin(body);
      assert.equal(res.status, 400);
      assert.match(res.json.error, re);
    }
    const t0 = Date.now();
    const res = await wlogin({ username: 'alice', password: sha256(SECRETS.whisper_seed_password2) });
    assert.equal(res.status, 200);
    const [[row]] = await (await srv.sql('whisper')).query("SELECT expire FROM account WHERE name = 'alice'");
    assert.ok(Number(row.expire) >= t0 + YEAR && Number(row.expire) <= Date.now() + YEAR);
  });

  test('authentication of the message routes', async () => {
    const siteToken = jwt.sign({ iss: DOMAIN, sub: 'quarn/test', jti: 'test' }, SECRETS.site_token_key);
    const forged = jwt.sign({ iss: 'whisper', sub: 'whisper/whisper', jti: 'carol' }, 'wrong key');
    for (const token of [undefined, siteToken, forged]) {
      for (const res of [await fetchMsgs(token), await send(token, 'bob', 'hi')]) {
        assert.equal(res.status, 401);
        assert.equal(res.text, '{\n    "code": 401,\n    "message": "failure"\n}');
      }
    }
    const noUser = jwt.sign({ iss: 'whisper', sub: 'whisper/whisper', jti: '' }, SECRETS.whisper_token_key);
    const res = await fetchMsgs(noUser);
    assert.equal(res.status, 400);
    assert.equal(res.text, '{"error":"username or password is incorrect"}');
  });

  test('messages: listed for both ends oldest first, hashed, log messages kept; gone accounts refused', async () => {
    const dave = await register('dave');
    const erin = await register('erin');
    const frank = await register('frank');
    const sent = [];
    for (const [tok, dst, msg] of [[dave, 'erin', 'one <b>'], [erin, 'dave', 'two 二つ 兩個'], [dave, 'log', 'to log']]) {
      const res = await send(tok, dst, msg);
      assert.equal(res.status, 200);
      assert.deepEqual(Object.keys(res.json), ['code', 'dst', 'message', 'msg', 'src', 'time']);
      assert.equal(res.json.message, 'OK');
      sent.push(res.json);
      // Each message its own millisecond, so that "oldest first" has one
      // answer (a protocol that keeps its connection answers within one).
      const answered = Date.now();
      await waitFor(() => Date.now() > answered, 1000, 'the next millisecond', { intervalMs: 1 });
    }
    const list = (await fetchMsgs(dave)).json.data;
    assert.deepEqual(list.map((m) => m.msg), ['one <b>', 'two 二つ 兩個', 'to log']);
    for (const m of list) {
      assert.deepEqual(Object.keys(m), ['stamp', 'expire', 'src', 'dst', 'msg', 'hash']);
      assert.equal(m.hash, sha256(m.dst + m.src + m.msg + m.stamp.toString(16)));
    }
    assert.equal(list[0].expire, list[0].stamp + MONTH);
    assert.equal(list[2].expire, LOG_EXPIRE);
    assert.deepEqual((await fetchMsgs(erin)).json.data.map((m) => m.msg), ['one <b>', 'two 二つ 兩個']);
    assert.deepEqual((await fetchMsgs(frank)).json.data, []);

    // Older than 30 days: only log still sees a message that involves it.
    const c = await srv.sql('whisper');
    await c.query("UPDATE message SET stamp = stamp - ? WHERE msg = 'to log'", [MONTH + 1000]);
    assert.deepEqual((await fetchMsgs(dave)).json.data.map((m) => m.msg), ['one <b>', 'two 二つ 兩個']);
    const logToken = (await wlogin({ username: 'log', password: sha256(SECRETS.whisper_seed_password1) })).json.token;
    assert.ok((await fetchMsgs(logToken)).json.data.some((m) => m.msg === 'to log'));

    const empty = await send(dave, 'erin', '');
    assert.equal(empty.status, 200);
    assert.equal(empty.json.msg, '');
    assert.ok(empty.json.time > 0);
    const info = (await fetchMsgs(dave)).json;
    const [[count]] = await c.query('SELECT count(*) AS n FROM message');
    assert.equal(info.cnt_msgs, Number(count.n));
    assert.equal(info.cnt_msgs, 3, 'the empty message was not stored');

    const nobody = await send(dave, 'nobody', 'x');
    assert.deepEqual([nobody.status, nobody.json], [404, { code: 404, message: 'dst not exist' }]);
    await c.query("DELETE FROM account WHERE name = 'frank'");
    assert.deepEqual((await fetchMsgs(frank)).json, { code: 401, message: 'you not exist' });
    assert.deepEqual((await send(frank, 'dave', 'x')).json, { code: 401, message: 'dst not exist' });
  });

  test('a message whose hash is taken (same text, same millisecond) answers 500', async () => {
    const gina = await register('gina');
    await register('hank');
    // The hash covers the send time in ms; taking every hash of the next
    // seconds makes the next identical message collide, as a second POST in
    // the same millisecond does.
    const c = await srv.sql('whisper');
    const start = Date.now();
    const rows = [];
    for (let t = start; t < start + 20000; t++) {
      rows.push(['hank', 'gina', 'dup', t, sha256('hankginadup' + t.toString(16)), t + MONTH, 'x']);
    }
    await c.query('INSERT INTO message (dst,src,msg,stamp,hash,expire,host) VALUES ?', [rows]);
    const { result: res, messages } = await srv.logOf(() => send(gina, 'hank', 'dup'));
    assert.equal(res.status, 500);
    assert.deepEqual(res.json, { code: 500, message: 'db exec error insert' });
    assert.ok(messages.some((m) => /^xijjke=.*Duplicate entry/.test(m)), messages.join('\n'));
    await c.query("DELETE FROM message WHERE msg = 'dup'");
  });

  test('cnt_files counts the upload directories', async () => {
    const token = await register('ivan');
    assert.equal((await fetchMsgs(token)).json.cnt_files, 0);
    for (const d of ['a'.repeat(64), 'b'.repeat(64)]) fs.mkdirSync(path.join(srv.wd, 'upload', d), { recursive: true });
    assert.equal((await fetchMsgs(token)).json.cnt_files, 2);
  });
});

describe('whisper when the database is away', () => {
  test('neither password works: failure lines, failed-statement answers, no crash', async () => {
    const s = await startServiceServer({ conf: { db_password_whisper: 'wrong1', db_password_whisper2: 'wrong2' } });
    try {
      await s.waitForLog(/^----------open database failure1$/);
      await s.waitForLog(/^----------open database failure2$/);
      assert.equal((await wlogin({ username: 'a', password: 'b', register: true }, http1(s))).status, 404);
      const token = jwt.sign({ iss: 'whisper', sub: 'whisper/whisper', jti: 'a' }, SECRETS.whisper_token_key);
      assert.deepEqual((await fetchMsgs(token, http1(s))).json, { code: 401, message: 'you not exist' });
      assert.equal((await get(s.httpPort, '/nothing-here')).status, 410);
    } finally {
      await s.cleanup();
    }
  });

  test('the second password is used when the first fails', async () => {
    const s = await startServiceServer({ conf: { db_password_whisper: 'wrong1', db_password_whisper2: testDb().password } });
    try {
      await s.waitForLog(/^----------open database failure1$/);
      assert.equal((await wlogin({ username: 'z', password: 'p', register: true }, http1(s))).status, 200);
      assert.ok(!s.messages().includes('----------open database failure2'));
    } finally {
      await s.cleanup();
    }
  });

  test('MariaDB stopped and started again under a running server', { timeout: 120000 }, async () => {
    // An instance of this test's own, so the other suites keep theirs.
    const run = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-mariadb-'));
    const port = await freePort();
    const startDb = () => execFileSync('bash', [path.join(REPO, 'scripts/start-mariadb.sh'), run, String(port)],
      { env: { ...process.env, OSTRIVO_DB_PASSWORD: testDb().password }, encoding: 'utf8' });
    const stopDb = async () => {
      const pid = Number(fs.readFileSync(path.join(run, 'mariadbd.pid'), 'utf8'));
      process.kill(pid, 'SIGTERM');
      await waitForPortClosed(port, 30000);
      for (let i = 0; i < 300; i++) {
        try { process.kill(pid, 0); } catch { return; }
        await sleep(100);
      }
    };
    startDb();
    let s;
    try {
      s = await startServiceServer({ dbPort: port, databases: { myauth: 'myauth', quarn: 'quarn', whisper: 'whisper' } });
      const token = (await wlogin({ username: 'kim', password: 'p', register: true }, http1(s))).json.token;
      assert.ok(token);
      assert.equal((await send(token, 'kim', 'before', http1(s))).status, 200);

      await stopDb();
      assert.deepEqual((await fetchMsgs(token, http1(s))).json, { code: 401, message: 'you not exist' });
      assert.equal((await wlogin({ username: 'kim', password: 'p' }, http1(s))).status, 404);
      assert.deepEqual((await call(s.httpPort, { path: '/quarn' })).json.data, []);
      assert.equal((await get(s.httpPort, '/nothing-here')).status, 410, 'the server still answers');

      startDb();
      const res = await fetchMsgs(token, http1(s));
      assert.equal(res.status, 200);
      assert.deepEqual(res.json.data.map((m) => m.msg), ['before']);
      assert.equal((await wlogin({ username: 'kim', password: 'p' }, http1(s))).status, 200);
      assert.equal((await call(s.httpPort, { method: 'PUT', path: '/quarnVisit/1', form: { visit: '1' } })).status, 200);
    } finally {
      await s?.close();
      await stopDb().catch(() => {});
      fs.rmSync(run, { recursive: true, force: true });
    }
  });
});
