// Site login: POST /login over HTTPS (HTTP/1.1 over TLS and HTTP/2), the
// tokens it hands out (checked with the independent jsonwebtoken package),
// and how other services read tokens; over plain HTTP a login is refused.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import jwt from 'jsonwebtoken';
import { PROTOCOLS, PROTOCOLS_CONF, sha256 } from './lib/client.mjs';
import { startServiceServer, call, SECRETS, DOMAIN as ISSUER } from './lib/services.mjs';

const sign = (claims, options = {}) => jwt.sign(claims, SECRETS.site_token_key, { algorithm: 'HS256', ...options });
const now = () => Math.floor(Date.now() / 1000);
const ADMIN = { username: 'admin', password: sha256(SECRETS.site_seed_password_admin) };
const TEST = { username: 'test', password: sha256(SECRETS.site_seed_password_test) };
// As a browser asks: a token answer must still come uncompressed (a secret
// compressed beside text the client chose leaks through its size: BREACH).
const LOGIN = { method: 'POST', path: '/login', headers: { 'Accept-Encoding': 'gzip, br' } };

test('a login over plain HTTP is refused and leaves the database untouched', async () => {
  const srv = await startServiceServer();
  try {
    const plain = await call(srv.httpPort, { ...LOGIN, json: ADMIN });
    assert.equal(plain.status, 400);
    assert.equal(plain.text, '{"error":"need https"}');
    const [tables] = await (await srv.sql('myauth')).query('SHOW TABLES');
    assert.equal(tables.length, 0, 'no table was created');
  } finally {
    await srv.cleanup();
  }
});

for (const protocol of PROTOCOLS) describe(`over ${protocol.name}`, () => {
  let srv;
  const login = (body) => call(0, { ...LOGIN, json: body, send: (options) => protocol.secureRequest(srv, options) });
  const service = (opts) => call(0, { ...opts, send: (options) => protocol.request(srv, options) });
  const quarnUser = async (opts) => (await service({ path: '/quarn', ...opts })).json.user;

  before(async () => { srv = await startServiceServer({ conf: PROTOCOLS_CONF }); });
  after(async () => { await srv?.cleanup(); });

  test('a body that does not bind leaves the database untouched', async () => {
    const cases = [
      [{ username: 'admin' }, /password.*required/],
      [{ username: 'admin', password: '' }, /password.*required/],
      [{ password: 'x' }, /username.*required/],
      ['{"username": "admin", ', /parse error/],
    ];
    for (const [body, error] of cases) {
      const res = await login(body);
      assert.equal(res.status, 400, JSON.stringify(body));
      assert.deepEqual(Object.keys(res.json), ['error']);
      assert.match(res.json.error, error);
    }
    const c = await srv.sql('myauth');
    const [tables] = await c.query('SHOW TABLES');
    assert.equal(tables.length, 0, 'no table was created');
  });

  test('unknown users and wrong password forms are refused alike', async () => {
    for (const body of [{ username: 'nobody', password: ADMIN.password },
      { username: 'admin', password: SECRETS.site_seed_password_admin }]) {
      const res = await login(body);
      assert.equal(res.status, 400);
      assert.equal(res.text, '{"error":"username or password is incorrect"}');
    }
  });

  test('admin gets a one-hour token and test a ten-day one, HS256 with claims in order', async () => {
    for (const [who, lifetime, sub] of [[ADMIN, 3600, 'admin/admin'], [TEST, 864000, 'quarn/test']]) {
      const before = now();
      const res = await login(who);
      assert.equal(res.status, 200);
      assert.equal(res.headers['content-encoding'], undefined);
      assert.deepEqual(Object.keys(res.json), ['token']);
      const decoded = jwt.verify(res.json.token, SECRETS.site_token_key, { algorithms: ['HS256'], complete: true });
      assert.deepEqual(decoded.header, { alg: 'HS256', typ: 'JWT' });
      const headerText = Buffer.from(res.json.token.split('.')[0], 'base64url').toString();
      assert.equal(headerText, '{"alg":"HS256","typ":"JWT"}');
      assert.deepEqual(Object.keys(decoded.payload), ['iss', 'sub', 'exp', 'iat', 'jti']);
      const { iss, exp, iat, jti } = decoded.payload;
      assert.equal(iss, ISSUER);
      assert.equal(decoded.payload.sub, sub);
      assert.equal(jti, who.username);
      assert.ok(iat >= before && iat <= now());
      assert.ok(exp - iat === lifetime || exp - iat === lifetime + 1, `lifetime ${exp - iat}`);
      await srv.logFence();  // every line of the login is in
      assert.ok(!srv.lines.some((l) => l.includes(res.json.token)), 'tokens are never logged');
    }
  });

  test('a row with an empty project or team never logs in; seeds come back but never overwrite', async () => {
    const c = await srv.sql('myauth');
    await c.execute("INSERT INTO myauth VALUES ('noproj', 'pw', '', 'team'), ('noteam', 'pw', 'p', '')");
    for (const username of ['noproj', 'noteam']) {
      assert.equal((await login({ username, password: 'pw' })).status, 400);
    }
    // A changed seed row stays changed; a deleted one is made again by the next
    // login attempt, whoever makes it.
    await c.execute("UPDATE myauth SET project='changed' WHERE name='admin'");
    await c.execute("DELETE FROM myauth WHERE name='test'");
    assert.equal((await login({ username: 'x', password: 'y' })).status, 400);
    const [rows] = await c.query('SELECT name, password, project, team FROM myauth WHERE name IN (?, ?) ORDER BY name', ['admin', 'test']);
    assert.deepEqual(rows.map((r) => [r.name, r.project, r.team]), [['admin', 'changed', 'admin'], ['test', 'quarn', 'test']]);
    // Seeded again in the hashed form.
    assert.match(rows[1].password, /^\$argon2id\$/);
    assert.equal((await login(TEST)).status, 200);
    await c.execute("UPDATE myauth SET project='admin' WHERE name='admin'");
  });

  test('tokens: where they are read, and which ones give an identity', async () => {
    const good = (jti, extra = {}) => sign({ iss: ISSUER, sub: 'quarn/test', exp: now() + 600, iat: now(), jti, ...extra });
    const mark = srv.mark();
    const cases = [
      ['query parameter wins over the header', { path: `/quarn?token=${good('fromquery')}`, auth: `Bearer ${good('fromheader')}` }, 'fromquery'],
      ['any scheme word works', { auth: `Token ${good('anyword')}` }, 'anyword'],
      ['two spaces give no token', { auth: `Bearer  ${good('twospaces')}` }, ''],
      ['HS512 with the right key', { auth: `Bearer ${sign({ iss: ISSUER, sub: 'a/b', jti: 'hs512' }, { algorithm: 'HS512' })}` }, 'hs512'],
      ['algorithm none', { auth: `Bearer ${jwt.sign({ iss: ISSUER, sub: 'a/b', jti: 'none' }, null, { algorithm: 'none' })}` }, ''],
      ['a foreign issuer', { auth: `Bearer ${good('foreign', { iss: 'elsewhere' })}` }, ''],
      ['a whisper token', { auth: `Bearer ${jwt.sign({ iss: 'whisper', sub: 'whisper/whisper', jti: 'w' }, SECRETS.whisper_token_key)}` }, ''],
      ['expired', { auth: `Bearer ${good('old', { exp: now() - 1 })}` }, ''],
      ['issued in the future', { auth: `Bearer ${good('future', { iat: now() + 60 })}` }, ''],
      ['wrong key', { auth: `Bearer ${jwt.sign({ iss: ISSUER, sub: 'a/b', jti: 'k' }, 'other-key')}` }, ''],
      ['a subject without a slash', { auth: `Bearer ${good('noslash', { sub: 'quarn' })}` }, ''],
    ];
    for (const [name, opts, user] of cases) assert.equal(await quarnUser(opts), user, name);
    for (const line of ['Unexpected signing method', `not issued by ${ISSUER}`, 'proj and team ererer', 'jti=fromquery', 'sub=quarn/test']) {
      await srv.waitForLog(new RegExp(`^${line}$`), 5000, mark);
    }
  });

  test('a three-part subject gives project and team from the first two parts', async () => {
    const token = sign({ iss: ISSUER, sub: 'quarn/x/y', exp: now() + 600, iat: now(), jti: 'someone' });
    const res = await service({ method: 'PUT', path: '/quarn', token, form: { id: '77', title: 't', url: 'u' } });
    assert.equal(res.status, 200);
  });

  // A token signed in the first milliseconds of a second: a server that read
  // the system's coarse clock (time()), up to one timer tick behind the
  // clock a client signs with, took it as "used before issued".
  test('a token signed this very moment gives its identity', async () => {
    for (let i = 0; i < 3; i++) {
      // Just past the turn of a second, where the two clocks part.
      const turn = Math.ceil(Date.now() / 1000) * 1000;
      while (Date.now() < turn) await new Promise((resolve) => setImmediate(resolve));
      const token = sign({ iss: ISSUER, sub: 'quarn/test', exp: now() + 600, iat: now(), jti: `at-once-${i}` });
      assert.equal(await quarnUser({ auth: `Bearer ${token}` }), `at-once-${i}`);
    }
  });
});

test('secrets that are not configured are generated once, owner-only, and never logged', async () => {
  const own = await startServiceServer({ secrets: {} });
  try {
    const file = path.join(own.wd, 'secrets.yaml');
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    const text = fs.readFileSync(file, 'utf8');
    const values = [...text.matchAll(/^(\w+): (\S+)$/gm)].map((m) => m[2]);
    assert.equal(values.length, 6);
    assert.equal(new Set(values).size, 6);
    const log = own.lines.join('\n');
    assert.match(log, /generated site_token_key into secrets\.yaml/);
    for (const v of values) assert.ok(!log.includes(v), 'a secret reached the log');
  } finally {
    await own.cleanup();
  }
});
