// The direct side of bench/services: the statements that one GET /whisper
// or one PUT /quarnVisit/:id runs, sent straight to MariaDB by mysql2 with
// the same concurrency as wrk. Prints "<kind> <requests/s>".
//
//   node bench/services-direct.mjs PORT PASSWORD_FILE WHISPER_DB QUARN_DB USER SECONDS CONNECTIONS
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const mysql = createRequire(path.join(repo, 'tests/e2e/package.json'))('mysql2/promise');
const [port, pwFile, whisperDb, quarnDb, user, seconds, connections] = process.argv.slice(2);
const password = fs.readFileSync(pwFile, 'utf8');

const kinds = {
  whisper: {
    database: whisperDb,
    async request(c) {
      await c.execute('select name from account WHERE name=?', [user]);
      await c.execute('select count(*) from message');
      await c.execute('select count(*) from account');
      await c.execute('SELECT src,dst,msg,stamp,hash,expire from message where (dst=? || src=?) && stamp>? ORDER BY stamp',
        [user, user, Date.now() - 2592000000]);
    },
  },
  quarnVisit: {
    database: quarnDb,
    async request(c) {
      await c.execute('CREATE TABLE IF NOT EXISTS quarn (ID BIGINT PRIMARY KEY,Title TEXT NOT NULL,URL TEXT NOT NULL,Visit BIGINT NOT NULL default 0)');
      await c.execute('UPDATE quarn set visit=? WHERE id=?', [5, 1]);
    },
  },
};

for (const [name, kind] of Object.entries(kinds)) {
  const conns = [];
  for (let i = 0; i < Number(connections); i++) {
    conns.push(await mysql.createConnection({ host: '127.0.0.1', port: Number(port), user: 'root', password, database: kind.database }));
  }
  const loop = async (c, deadline) => {
    let n = 0;
    while (Date.now() < deadline) { await kind.request(c); n++; }
    return n;
  };
  await Promise.all(conns.map((c) => loop(c, Date.now() + 1000)));  // warm-up
  const start = Date.now();
  const counts = await Promise.all(conns.map((c) => loop(c, start + Number(seconds) * 1000)));
  const elapsed = (Date.now() - start) / 1000;
  console.log(`${name} ${(counts.reduce((a, b) => a + b, 0) / elapsed).toFixed(1)}`);
  for (const c of conns) await c.end();
}
