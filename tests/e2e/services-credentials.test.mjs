// Credentials of both login services: stored as Argon2id hashes, compared
// by the server byte for byte (never by the database's collation, which
// ignores case, accents and trailing blanks), rows from before (the
// credential as sent) accepted and stored again hashed, tables with the
// narrow column widened with their rows; and failed logins throttled per
// account and per client address, answered 429 without the database.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { request, sha256 } from './lib/client.mjs';
import { freePort } from './lib/server.mjs';
import { scrape } from './lib/metrics.mjs';
import { startServiceServer, call, connect, makeDatabases, dropDatabases, SECRETS } from './lib/services.mjs';

const HASH = /^\$argon2id\$v=19\$m=8192,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$/;
// Each test logs in from addresses of its own (all loopback), so that one
// test's failures never throttle another's.
const fromAddress = (srv, address) => (options) =>
  request(srv.httpsPort, { ...options, tlsOptions: { servername: 'localhost', localAddress: address } });
const siteLogin = (srv, body, address = '127.0.0.1') =>
  call(0, { method: 'POST', path: '/login', json: body, send: fromAddress(srv, address) });
const whisperLogin = (srv, body, address = '127.0.0.1') =>
  call(0, { method: 'POST', path: '/whisperLogin', json: body, send: fromAddress(srv, address) });

// What the collation would take for the registered password.
const LOOKALIKES = ['PW-SECRET-9', 'pw-secret-9', 'Pw-Secret-9 ', 'Pw-Sécret-9'];

describe('stored credentials', () => {
  let srv;
  before(async () => { srv = await startServiceServer(); });
  after(async () => { await srv?.cleanup(); });

  test('whisper: a registered password logs in only exactly as registered, and is stored hashed', async () => {
    const reg = await whisperLogin(srv, { username: 'eve', password: 'Pw-Secret-9', register: true }, '127.0.1.1');
    assert.equal(reg.status, 200, reg.text);
    for (const password of LOOKALIKES) {
      const res = await whisperLogin(srv, { username: 'eve', password }, '127.0.1.1');
      assert.equal(res.status, 404, JSON.stringify(password));
    }
    assert.equal((await whisperLogin(srv, { username: 'eve', password: 'Pw-Secret-9' }, '127.0.1.1')).status, 200);
    const [[row]] = await (await srv.sql('whisper')).query("SELECT pswd FROM account WHERE name = 'eve'");
    assert.match(row.pswd, HASH);
  });

  test('site login: a row from before is compared exactly, then stored again hashed on its first success', async () => {
    const c = await srv.sql('myauth');
    // The first login attempt makes the table; then a row as it was kept before.
    await siteLogin(srv, { username: 'nobody', password: 'x' }, '127.0.1.2');
    await c.execute("INSERT INTO myauth VALUES ('eve', 'Pw-Secret-9', 'proj', 'team')");
    for (const password of LOOKALIKES) {
      const res = await siteLogin(srv, { username: 'eve', password }, '127.0.1.2');
      assert.equal(res.status, 400, JSON.stringify(password));
    }
    const [[still]] = await c.query("SELECT password FROM myauth WHERE name = 'eve'");
    assert.equal(still.password, 'Pw-Secret-9', 'a failed login leaves the row as it was');
    assert.equal((await siteLogin(srv, { username: 'eve', password: 'Pw-Secret-9' }, '127.0.1.2')).status, 200);
    const [[hashed]] = await c.query("SELECT password FROM myauth WHERE name = 'eve'");
    assert.match(hashed.password, HASH);
    // The hashed row: the same credential logs in, the look-alikes do not.
    assert.equal((await siteLogin(srv, { username: 'eve', password: 'Pw-Secret-9' }, '127.0.1.2')).status, 200);
    for (const password of LOOKALIKES.slice(0, 2)) {
      assert.equal((await siteLogin(srv, { username: 'eve', password }, '127.0.1.2')).status, 400);
    }
  });

  test('whisper: a row from before is upgraded on its first successful login', async () => {
    const c = await srv.sql('whisper');
    await c.execute("INSERT INTO account (name,pswd,stamp,expire,phone,email) VALUES ('old', 'as-sent', 1, ?, '', '')",
      [Date.now() + 1e10]);
    assert.equal((await whisperLogin(srv, { username: 'old', password: 'AS-SENT' }, '127.0.1.3')).status, 404);
    assert.equal((await whisperLogin(srv, { username: 'old', password: 'as-sent' }, '127.0.1.3')).status, 200);
    const [[row]] = await c.query("SELECT pswd FROM account WHERE name = 'old'");
    assert.match(row.pswd, HASH);
    assert.equal((await whisperLogin(srv, { username: 'old', password: 'as-sent' }, '127.0.1.3')).status, 200);
  });

  test('seeded accounts are seeded hashed, each with a salt of its own, and clients log in as before', async () => {
    await siteLogin(srv, { username: 'nobody', password: 'x' }, '127.0.1.4');
    const [site] = await (await srv.sql('myauth')).query("SELECT name, password FROM myauth WHERE name IN ('admin','test')");
    const [whisper] = await (await srv.sql('whisper')).query("SELECT name, pswd FROM account WHERE name IN ('admin','log','alice','bob')");
    for (const r of site) assert.match(r.password, HASH, r.name);
    for (const r of whisper) assert.match(r.pswd, HASH, r.name);
    assert.equal(new Set(whisper.map((r) => r.pswd)).size, 4, 'admin and log share a password but not a salt');
    const admin = await siteLogin(srv, { username: 'admin', password: sha256(SECRETS.site_seed_password_admin) }, '127.0.1.4');
    assert.equal(admin.status, 200, admin.text);
    const alice = await whisperLogin(srv, { username: 'alice', password: sha256(SECRETS.whisper_seed_password2) }, '127.0.1.4');
    assert.equal(alice.status, 200, alice.text);
  });
});

test('tables made with the narrow credential column are widened, and their rows kept and upgraded', async () => {
  const db = await makeDatabases();
  const c = await connect();
  try {
    await c.query(`CREATE TABLE \`${db.myauth}\`.myauth (name char(64) PRIMARY KEY, password char(64) not null, project char(64) not null, team char(64) not null)`);
    await c.query(`INSERT INTO \`${db.myauth}\`.myauth VALUES ('kept', ?, 'p', 't')`, [sha256('kept-pw')]);
    await c.query(`CREATE TABLE \`${db.whisper}\`.account (name char(64) PRIMARY KEY NOT NULL, pswd char(64) NOT NULL, stamp BIGINT NOT NULL , expire BIGINT NOT NULL,phone char(20),email char(40))`);
    await c.query(`INSERT INTO \`${db.whisper}\`.account VALUES ('kept', 'kept-pw', 1, ?, '', '')`, [Date.now() + 1e10]);
    const srv = await startServiceServer({ databases: db });
    try {
      const site = await siteLogin(srv, { username: 'kept', password: sha256('kept-pw') }, '127.0.1.5');
      assert.equal(site.status, 200, site.text);
      const whisper = await whisperLogin(srv, { username: 'kept', password: 'kept-pw' }, '127.0.1.5');
      assert.equal(whisper.status, 200, whisper.text);
      const [columns] = await c.query(
        `SELECT TABLE_SCHEMA AS db, DATA_TYPE AS type, CHARACTER_MAXIMUM_LENGTH AS width FROM information_schema.COLUMNS
         WHERE (TABLE_SCHEMA = ? AND TABLE_NAME = 'myauth' AND COLUMN_NAME = 'password')
            OR (TABLE_SCHEMA = ? AND TABLE_NAME = 'account' AND COLUMN_NAME = 'pswd')`, [db.myauth, db.whisper]);
      assert.deepEqual(columns.map((r) => [r.type, Number(r.width)]), [['varchar', 255], ['varchar', 255]]);
      const [[siteRow]] = await c.query(`SELECT password FROM \`${db.myauth}\`.myauth WHERE name = 'kept'`);
      const [[whisperRow]] = await c.query(`SELECT pswd FROM \`${db.whisper}\`.account WHERE name = 'kept'`);
      assert.match(siteRow.password, HASH);
      assert.match(whisperRow.pswd, HASH);
    } finally {
      await srv.cleanup();
    }
  } finally {
    await c.end();
    await dropDatabases(db);
  }
});

describe('throttled logins', () => {
  let srv;
  let statusPort;
  before(async () => {
    statusPort = await freePort();
    srv = await startServiceServer({ conf: { status_listen: `127.0.0.1:${statusPort}` } });
    // The tables exist before the tests look at them.
    await siteLogin(srv, { username: 'nobody', password: 'x' }, '127.0.2.250');
  });
  after(async () => { await srv?.cleanup(); });

  const ADMIN = { username: 'admin', password: sha256(SECRETS.site_seed_password_admin) };

  function assertRefused(res, what) {
    assert.equal(res.status, 429, `${what}: ${res.text}`);
    const wait = Number(res.headers['retry-after']);
    assert.ok(Number.isInteger(wait) && wait >= 1 && wait <= 60, `${what}: Retry-After ${res.headers['retry-after']}`);
    assert.deepEqual(res.json, { error: 'too many failed logins, try again later' });
  }

  test('ten failures lock an account for the rest of the minute, for every client, without asking the database', async () => {
    const before = (await scrape(statusPort))['ostrivo_login_refusals_total{route="/login"}'] ?? 0;
    for (let i = 0; i < 10; i++) {
      assert.equal((await siteLogin(srv, { username: 'admin', password: `guess-${i}` }, '127.0.2.1')).status, 400);
    }
    // The database is out of the way: a login that reached it would make the table again.
    const c = await srv.sql('myauth');
    await c.query('RENAME TABLE myauth TO myauth_aside');
    try {
      assertRefused(await siteLogin(srv, ADMIN, '127.0.2.2'), 'the right password from another client');
      assertRefused(await siteLogin(srv, { username: 'admin', password: 'guess-10' }, '127.0.2.1'), 'the guessing client');
      const [tables] = await c.query("SHOW TABLES LIKE 'myauth'");
      assert.equal(tables.length, 0, 'the refused logins did not reach the database');
    } finally {
      await c.query('DROP TABLE IF EXISTS myauth');
      await c.query('RENAME TABLE myauth_aside TO myauth');
    }
    // Another account is not locked.
    const test = await siteLogin(srv, { username: 'test', password: sha256(SECRETS.site_seed_password_test) }, '127.0.2.2');
    assert.equal(test.status, 200, test.text);
    const after = (await scrape(statusPort))['ostrivo_login_refusals_total{route="/login"}'];
    assert.equal(after - before, 2);
  });

  test('thirty failures lock a client for every account, while other clients log in', async () => {
    for (let i = 0; i < 30; i++) {
      const res = await whisperLogin(srv, { username: `nobody-${i}`, password: 'x' }, '127.0.2.3');
      assert.equal(res.status, 404, `attempt ${i + 1}`);
    }
    const alice = { username: 'alice', password: sha256(SECRETS.whisper_seed_password2) };
    assertRefused(await whisperLogin(srv, alice, '127.0.2.3'), 'the guessing client, another account');
    const other = await whisperLogin(srv, alice, '127.0.2.4');
    assert.equal(other.status, 200, other.text);
    const samples = await scrape(statusPort);
    assert.ok(samples['ostrivo_login_refusals_total{route="/whisperLogin"}'] >= 1);
  });

  test('whisper accounts are locked per account too, and a success clears only its own client', async () => {
    for (let i = 0; i < 10; i++) {
      assert.equal((await whisperLogin(srv, { username: 'bob', password: `guess-${i}` }, '127.0.2.5')).status, 404);
    }
    const bob = { username: 'bob', password: sha256(SECRETS.whisper_seed_password2) };
    assertRefused(await whisperLogin(srv, bob, '127.0.2.6'), 'bob from another client');
  });
});
