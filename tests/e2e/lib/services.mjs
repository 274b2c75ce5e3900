// The private MariaDB instance for the services' suites, and servers whose
// settings point at it. Every server gets databases of its own (random
// names), so suites that run side by side never see each other's rows.
//
// scripts/test.sh starts the instance and exports OSTRIVO_DB_PORT and
// OSTRIVO_DB_PASSWORD_FILE; without them the first use starts it here.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import mysql from 'mysql2/promise';
import { REPO, startServer } from './server.mjs';

let instance = null;

/** { port, password, runDir } of the test instance, started on first use. */
export function testDb() {
  if (instance) return instance;
  let port = process.env.OSTRIVO_DB_PORT;
  let pwFile = process.env.OSTRIVO_DB_PASSWORD_FILE;
  if (!port || !pwFile) {
    const out = execFileSync('bash', [path.join(REPO, 'scripts/start-mariadb.sh'),
      path.join(REPO, 'build/test-mariadb'), process.env.OSTRIVO_TEST_DB_PORT || '13307'], { encoding: 'utf8' });
    const vars = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')));
    port = vars.OSTRIVO_DB_PORT;
    pwFile = vars.OSTRIVO_DB_PASSWORD_FILE;
  }
  instance = { port: Number(port), password: fs.readFileSync(pwFile, 'utf8') };
  return instance;
}

/** A root connection to the test instance (optionally to one database). */
export async function connect(database, overrides = {}) {
  const { port, password } = testDb();
  return mysql.createConnection({ host: '127.0.0.1', port, user: 'root', password, database, ...overrides });
}

/** Three new, empty databases: { myauth, quarn, whisper } names. */
export async function makeDatabases() {
  const tag = `t${crypto.randomBytes(5).toString('hex')}`;
  const names = { myauth: `${tag}_myauth`, quarn: `${tag}_quarn`, whisper: `${tag}_whisper` };
  const c = await connect();
  for (const n of Object.values(names)) await c.query(`CREATE DATABASE \`${n}\` CHARACTER SET utf8mb4`);
  await c.end();
  return names;
}

export async function dropDatabases(names) {
  const c = await connect();
  for (const n of Object.values(names)) await c.query(`DROP DATABASE IF EXISTS \`${n}\``);
  await c.end();
}

/** The domain every service server is configured with; site tokens name it as their issuer. */
export const DOMAIN = 'ostrivo.test';

// Known secrets, so the tests can sign and log in like real clients.
export const SECRETS = {
  site_token_key: 'site-key-for-tests',
  whisper_token_key: 'whisper-key-for-tests-0123456789abcdefgh',
  site_seed_password_admin: 'admin-seed',
  site_seed_password_test: 'test-seed',
  whisper_seed_password1: 'whisper-seed-one',
  whisper_seed_password2: 'whisper-seed-two',
};

/**
 * A server on fresh databases of the test instance. Returns the server
 * (see startServer) with .db (database names), .sql(database) for a mysql2
 * connection to one of them, and .cleanup() that stops both.
 */
export async function startServiceServer({ conf = {}, secrets = SECRETS, databases, dbPort, ...options } = {}) {
  const { port, password } = testDb();
  const db = databases || await makeDatabases();
  const srv = await startServer({
    ...options,
    conf: {
      domain: DOMAIN,
      db_host: '127.0.0.1',
      db_port: dbPort ?? port,
      db_password_myauth: password,
      db_password_quarn: password,
      db_password_whisper: password,
      db_name_myauth: db.myauth,
      db_name_quarn: db.quarn,
      db_name_whisper: db.whisper,
      whisper_user1: 'alice',
      whisper_user2: 'bob',
      whisper_phone: '555-0100',
      whisper_email: 'seed@ostrivo.test',
      ...secrets,
      ...conf,
    },
  });
  const opened = [];
  srv.db = db;
  srv.sql = async (which) => {
    const c = await connect(db[which]);
    opened.push(c);
    return c;
  };
  srv.cleanup = async () => {
    for (const c of opened) await c.end().catch(() => {});
    await srv.close();
    if (!databases) await dropDatabases(db);
  };
  return srv;
}

/**
 * JSON request helper: { status, headers, json, text }. `send` (an entry's
 * request of PROTOCOLS in client.mjs, given its server) replaces the
 * HTTP/1.1 request to `port`.
 */
export async function call(port, { method = 'GET', path: p = '/', json, form, token, auth, tls = false, headers = {}, send } = {}) {
  const { request } = await import('./client.mjs');
  const h = { Host: 'localhost', ...headers };
  let body;
  if (json !== undefined) {
    body = typeof json === 'string' ? json : JSON.stringify(json);
    h['Content-Type'] = 'application/json';
  } else if (form !== undefined) {
    body = new URLSearchParams(form).toString();
    h['Content-Type'] = 'application/x-www-form-urlencoded';
  }
  if (token) h.Authorization = `Bearer ${token}`;
  if (auth !== undefined) h.Authorization = auth;
  const res = send ? await send({ method, path: p, headers: h, body })
    : await request(port, { method, path: p, headers: h, body, tlsOptions: tls ? { servername: 'localhost' } : undefined });
  let parsed;
  try { parsed = JSON.parse(res.text); } catch { parsed = undefined; }
  return { ...res, json: parsed };
}
