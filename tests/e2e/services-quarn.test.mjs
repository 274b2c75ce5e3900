// Link directory: who may change links, the exact statements' effects (seen
// through mysql2), the answers' form over HTTP/1.1, HTTP/2 and HTTP/3, and a
// database that cannot be reached.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import jwt from 'jsonwebtoken';
import { freePort } from './lib/server.mjs';
import { startServiceServer, call, testDb, SECRETS, DOMAIN as ISSUER } from './lib/services.mjs';
import { descriptorCount, socketInodes, tcpSockets } from './lib/proc.mjs';
import { waitFor } from './lib/wait.mjs';
import { PROTOCOLS, PROTOCOLS_CONF } from './lib/client.mjs';

const token = (sub, jti) => jwt.sign({ iss: ISSUER, sub, jti }, SECRETS.site_token_key, { expiresIn: 600 });
const TEST = token('quarn/test', 'test');
const ADMIN = token('admin/admin', 'admin');
const OTHER = token('other/team', 'someone');

for (const protocol of PROTOCOLS) describe(`over ${protocol.name}`, () => {
  let srv;
  const q = (opts) => call(srv.httpPort, { ...opts, send: (options) => protocol.request(srv, options) });
  before(async () => { srv = await startServiceServer({ conf: PROTOCOLS_CONF }); });
  after(async () => { await srv?.cleanup(); });

  test('changes without the right token are refused before the database is opened', async () => {
    for (const t of [undefined, OTHER]) {
      for (const opts of [{ method: 'PUT', path: '/quarn', form: { id: '1', title: 'a', url: 'b' } },
        { method: 'DELETE', path: '/quarn/1' }]) {
        const res = await q({ ...opts, token: t });
        assert.equal(res.status, 401);
        assert.equal(res.text, '{\n    "code": 401,\n    "message": "failure"\n}');
      }
    }
    const [tables] = await (await srv.sql('quarn')).query('SHOW TABLES');
    assert.equal(tables.length, 0);
  });

  test('GET /quarn without a token lists everything, sorted by title, indented and escaped', async () => {
    const c = await srv.sql('quarn');
    for (const [id, title, url] of [[2, 'b <x>', 'http://e/?a=1&b=2'], [1, 'a', 'http://a/']]) {
      assert.equal((await q({ method: 'PUT', path: '/quarn', token: ADMIN, form: { id: String(id), title, url } })).status, 200);
    }
    const res = await q({ path: '/quarn' });
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, {
      code: 200, message: 'success', user: '',
      data: [{ id: 1, title: 'a', url: 'http://a/', visit: 0 }, { id: 2, title: 'b <x>', url: 'http://e/?a=1&b=2', visit: 0 }],
    });
    assert.ok(res.text.includes('"title": "b \\u003cx\\u003e"') && res.text.includes('a=1\\u0026b=2'));
    assert.ok(res.text.startsWith('{\n    "code": 200,\n    "data": [\n        {\n            "id": 1,'));
    assert.equal((await q({ path: '/quarn', token: TEST })).json.user, 'test');
    await srv.waitForLog(/^SELECT ID,Title,URL,Visit from quarn ORDER by Title$/);
    await c.query('DELETE FROM quarn');
  });

  test('PUT with id 0 takes the time as id; a second PUT changes title and url but keeps the visits', async () => {
    const t0 = Date.now();
    assert.equal((await q({ method: 'PUT', path: '/quarn', token: TEST, form: { id: '0', title: 'first', url: 'u1' } })).status, 200);
    const c = await srv.sql('quarn');
    const [[row]] = await c.query('SELECT ID, Title, URL, Visit FROM quarn');
    const id = Number(row.ID);
    assert.ok(id >= t0 && id <= Date.now(), 'id is the creation time in ms');
    const visit = await q({ method: 'PUT', path: `/quarnVisit/${id}`, form: { visit: '7' } });
    assert.equal(visit.text, '{\n    "code": 200,\n    "message": "update/insert successful"\n}');
    // Multipart forms count as well as URL-encoded ones.
    const fd = new FormData();
    fd.append('id', String(id)); fd.append('title', 'second'); fd.append('url', 'u2');
    const multipart = new Request('http://x/', { method: 'PUT', body: fd });
    const body = Buffer.from(await multipart.arrayBuffer());
    const put = await protocol.request(srv, {
      method: 'PUT', path: '/quarn', body,
      headers: { Host: 'localhost', Authorization: `Bearer ${ADMIN}`, 'Content-Type': multipart.headers.get('content-type') },
    });
    assert.equal(put.status, 200);
    const [[after]] = await c.query('SELECT ID, Title, URL, Visit FROM quarn');
    assert.deepEqual([Number(after.ID), after.Title, after.URL, Number(after.Visit)], [id, 'second', 'u2', 7]);
  });

  test('bad numbers answer 400; ids that do not exist still succeed', async () => {
    const bad = [
      { method: 'PUT', path: '/quarn', token: TEST, form: { title: 'no id' } },
      { method: 'PUT', path: '/quarn', token: TEST, form: { id: '12a', title: 't' } },
      { method: 'PUT', path: '/quarn', token: TEST, form: { id: '99999999999999999999' } },
      { method: 'DELETE', path: '/quarn/1.5', token: TEST },
      { method: 'PUT', path: '/quarnVisit/5', form: {} },
      { method: 'PUT', path: '/quarnVisit/5', form: { visit: 'seven' } },
      { method: 'PUT', path: '/quarnVisit/x5', form: { visit: '1' } },
    ];
    for (const opts of bad) {
      const res = await q(opts);
      assert.equal(res.status, 400, JSON.stringify(opts));
      assert.deepEqual(res.json, { code: 400, message: 'requeset data error' });
    }
    for (const opts of [{ method: 'DELETE', path: '/quarn/424242', token: TEST },
      { method: 'PUT', path: '/quarnVisit/424242', form: { visit: '+3' } }]) {
      assert.deepEqual((await q(opts)).json, { code: 200, message: 'update/insert successful' });
    }
    const c = await srv.sql('quarn');
    await c.query("INSERT INTO quarn VALUES (-5, 'gone', 'x', 1)");
    assert.equal((await q({ method: 'DELETE', path: '/quarn/-5', token: ADMIN })).status, 200);
    const [rows] = await c.query('SELECT * FROM quarn WHERE ID = -5');
    assert.equal(rows.length, 0);
  });
});

test('a database that cannot be reached: empty list, "databse open error.", and the server stays up', async () => {
  const down = await startServiceServer({ dbPort: await freePort() });
  try {
    const list = await call(down.httpPort, { path: '/quarn', token: TEST });
    assert.equal(list.status, 200);
    assert.deepEqual(list.json, { code: 200, data: [], message: 'success', user: 'test' });
    for (const opts of [{ method: 'PUT', path: '/quarnVisit/x', form: { visit: 'y' } },
      { method: 'PUT', path: '/quarn', token: TEST, form: { id: '1' } }]) {
      const res = await call(down.httpPort, opts);
      assert.equal(res.status, 401);
      assert.deepEqual(res.json, { code: 401, message: 'databse open error.' });
    }
    await down.waitForLog(/^create table quarn failure$/);
    const login = await call(down.httpsPort, { method: 'POST', path: '/login', tls: true, json: { username: 'a', password: 'b' } });
    assert.equal(login.status, 400);
    await down.waitForLog(/^----------create table myauth failure$/);
  } finally {
    await down.cleanup();
  }
});

test('pooled connections that wait unused for five seconds are closed: after a burst the descriptors go back', async () => {
  // A server of its own: the pool starts empty.
  const srv = await startServiceServer();
  const q = (opts) => call(srv.httpPort, opts);
  try {
    const fds = () => descriptorCount(srv.pid);
    // The server's connections to the database: its sockets whose peer is the database's port.
    const dbConnections = () => {
      const mine = socketInodes(srv.pid);
      return tcpSockets().filter((s) => s.remotePort === testDb().port && mine.has(s.inode)).length;
    };
    // Whatever earlier statements left in the pool goes within about six seconds.
    await waitFor(() => dbConnections() === 0, 12000, 'the pool left by earlier tests to empty', { seen: dbConnections });
    const before = fds();
    const burst = await Promise.all(Array.from({ length: 16 }, () => q({ path: '/quarn' })));
    assert.ok(burst.every((r) => r.status === 200));
    const during = fds();
    assert.ok(during > before, `the burst opened connections (${before} -> ${during} descriptors)`);
    assert.ok(dbConnections() > 0, 'the burst left connections in the pool');
    await waitFor(() => fds() <= before, 12000, `descriptors back to ${before}`, { intervalMs: 200, seen: fds });
    assert.equal(fds(), before, 'descriptors back to the count before the burst');
    assert.equal(dbConnections(), 0, 'no connection to the database left open');
  } finally {
    await srv.cleanup();
  }
});
