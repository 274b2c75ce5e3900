// An edit shows on the next request: for each way an author or a program
// changes the tree, change it and at once ask for the page that shows it,
// many times over while other clients read the same pages, and fail on a
// single stale answer. Run with the content snapshot, without it, and with a
// snapshot that can place no watch (every tree read from the disk).

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import http2 from 'node:http2';
import path from 'node:path';

import { startServer, sleep } from './lib/server.mjs';
import { get } from './lib/client.mjs';
import { title } from './lib/html.mjs';

const HOST = 'fresh';
const ROUNDS = Number(process.env.OSTRIVO_FRESHNESS_ROUNDS || 250);
const READERS = 3;

const FILES = {
  [`${HOST}/corp_en.txt`]: 'Fresh',
  [`${HOST}/favicon.ico`]: 'icon',
  [`${HOST}/notes.txt`]: 'N0',
  [`${HOST}/conf.yaml`]: 'home: 7\n',
  [`${HOST}/0/title_en.txt`]: 'Home group',
  [`${HOST}/5/title_en.txt`]: 'T0',
  [`${HOST}/5/0/en.txt`]: 'part',
  [`${HOST}/6/title_en.txt`]: 'D0',
  [`${HOST}/7/title_en.txt`]: 'Seven',
  [`${HOST}/8/title_en.txt`]: 'Eight',
  [`${HOST}/9/title_en.txt`]: 'Nine',
  [`${HOST}/5000/title_en.txt`]: 'Renamed section',
  [`${HOST}/300/title_en.txt`]: 'Downloads',
  [`${HOST}/300/0/download.txt`]: '',
  [`${HOST}/300/files/NO_USED_FILE.TXT`]: '',
  [`${HOST}/300/files/r0.zip`]: 'z',
  'linked/': '',
};

// The versions a page shows: every number after one of the prefixes.
function versions(text, re) {
  return [...text.matchAll(re)].map((m) => Number(m[1]));
}

// A GET over the agent's kept-alive connection; `reused` tells whether the
// connection had carried a request before.
function keptGet(port, route, agent) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: route, headers: { Host: HOST }, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const body = Buffer.concat(chunks);
        resolve({ status: res.statusCode, text: body.toString('utf8'), reused: req.reusedSocket });
      });
      res.on('error', reject);
    });
    req.setTimeout(10000, () => req.destroy(new Error(`${route}: no answer within 10 s`)));
    req.on('error', reject);
  });
}

// Each case: change(i) makes version i; read(srv) asks for the page and
// returns the versions it shows. `monotonic` cases are also checked by the
// concurrent readers: a page asked for after version v was written shows v
// or later. `fetchPage` asks for a page (by default on a fresh connection).
function cases(srv, fetchPage = (route) => get(srv.httpPort, route, HOST)) {
  const site = (rel) => path.join(srv.wd, HOST, rel);
  const page = fetchPage;
  const titled = async (route, re) => {
    const res = await page(route);
    assert.equal(res.status, 200, `${route}: ${res.status}`);
    return versions(title(res.text) ?? '', re);
  };
  let now = Math.floor(Date.now() / 1000);
  return [
    {
      name: 'a file written in place',
      monotonic: true,
      change: (i) => fs.writeFileSync(site('5/title_en.txt'), `T${i}`),
      read: () => titled('/page/en/5', /T(\d+)/g),
    },
    {
      name: 'a site file written in place or renamed over, as the static mount serves it',
      monotonic: true,
      change: (i) => {
        if (i % 2) {
          fs.writeFileSync(site('notes.txt'), `N${i}`);
        } else {
          fs.writeFileSync(site('.notes.tmp'), `N${i}`);
          fs.renameSync(site('.notes.tmp'), site('notes.txt'));
        }
      },
      read: async () => {
        const res = await page(`/${HOST}/notes.txt`);
        assert.equal(res.status, 200);
        return versions(res.text, /N(\d+)/g);
      },
    },
    {
      name: 'a new file renamed over the old one',
      monotonic: true,
      change: (i) => {
        fs.writeFileSync(site('5/.title.tmp'), `T${i}`);
        fs.renameSync(site('5/.title.tmp'), site('5/title_en.txt'));
      },
      read: () => titled('/page/en/5', /T(\d+)/g),
    },
    {
      name: 'a section directory created and another removed',
      monotonic: true,
      change: (i) => {
        // Numbers 10 to 89 in turn: the bar scans the group's first hundred.
        const number = (round) => 10 + (round % 80);
        fs.mkdirSync(site(`${number(i)}`));
        fs.writeFileSync(site(`${number(i)}/title_en.txt`), `N${i}`);
        if (i > 1) fs.rmSync(site(`${number(i - 1)}`), { recursive: true });
      },
      read: async () => {
        // The navigation bar lists the group's titled sections.
        const res = await page('/page/en/5');
        assert.equal(res.status, 200);
        return [...new Set(versions(res.text, /N(\d+)</g))];
      },
      exact: (shown, i) => assert.deepEqual(shown, [i]),
    },
    {
      name: 'a marker file created and removed',
      change: (i) => {
        if (i % 2) fs.writeFileSync(site('9/on_navbar.txt'), '');
        else fs.rmSync(site('9/on_navbar.txt'));
      },
      read: async () => {
        // With the marker, section 9 leaves the group's dropdown for a
        // top-level entry of its own: the page's navigation changes.
        const res = await page('/page/en/5');
        assert.equal(res.status, 200);
        return [res.text];
      },
      exact: (shown, i, first) => (i % 2 ? assert.notEqual(shown[0], first) : assert.equal(shown[0], first)),
      // The page without the marker, for comparison (the title of 5 is fixed here).
    },
    {
      name: 'a directory replaced by a link and back',
      monotonic: true,
      change: (i) => {
        if (i % 2) {
          fs.renameSync(site('6'), path.join(srv.wd, 'linked', `old${i}`));
          fs.mkdirSync(path.join(srv.wd, 'linked', `${i}`));
          fs.writeFileSync(path.join(srv.wd, 'linked', `${i}`, 'title_en.txt'), `L${i}`);
          fs.symlinkSync(`../linked/${i}`, site('6'));
        } else {
          // The new title before the directory comes back: a page must
          // never show an older one.
          fs.writeFileSync(path.join(srv.wd, 'linked', `old${i - 1}`, 'title_en.txt'), `D${i}`);
          fs.rmSync(site('6'));
          fs.renameSync(path.join(srv.wd, 'linked', `old${i - 1}`), site('6'));
        }
      },
      read: () => titled('/page/en/6', /[LD](\d+)/g),
    },
    {
      name: 'a section renamed',
      change: (i) => fs.renameSync(site(`${5000 + i - 1}`), site(`${5000 + i}`)),
      read: async (i) => {
        const [now, before] = await Promise.all([page(`/page/en/${5000 + i}`), page(`/page/en/${5000 + i - 1}`)]);
        return [now.status, before.status];
      },
      exact: (shown) => assert.deepEqual(shown, [200, 410]),
    },
    {
      name: "the download directory's NO_USED_FILE.TXT touched",
      change: (i) => {
        fs.writeFileSync(site(`300/files/r${i}.zip`), 'z');
        fs.rmSync(site(`300/files/r${i - 1}.zip`));
        // Newer than anything the server writes into the part directory.
        fs.utimesSync(site('300/files/NO_USED_FILE.TXT'), now + 1000 + i, now + 1000 + i);
      },
      read: async () => {
        const res = await page('/page/en/300');
        assert.equal(res.status, 200);
        return [...new Set(versions(res.text, /r(\d+)\.zip</g))];
      },
      exact: (shown, i) => assert.deepEqual(shown, [i]),
    },
    {
      name: "a site's conf.yaml edited",
      change: (i) => fs.writeFileSync(site('conf.yaml'), `home: ${i % 2 ? 8 : 7}\n`),
      read: async () => {
        const res = await page('/');
        assert.equal(res.status, 200);
        return [title(res.text)];
      },
      exact: (shown, i) => assert.match(shown[0], i % 2 ? /Eight/ : /Seven/),
    },
  ];
}

// One GET on an HTTP/2 session that stays open.
function h2Get(session, route) {
  return new Promise((resolve, reject) => {
    const req = session.request({ ':path': route, ':authority': HOST });
    const chunks = [];
    let status = 0;
    req.on('response', (head) => { status = head[':status']; });
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve({ status, text: Buffer.concat(chunks).toString('utf8') }));
    req.on('error', reject);
    req.setTimeout(10000, () => req.close(http2.constants.NGHTTP2_CANCEL));
    req.end();
  });
}

function suite(name, options) {
  describe(name, () => {
    let srv;
    before(async () => {
      srv = await startServer({ files: FILES, ...options, conf: { http2: true, ...options.conf } });
    });
    after(async () => { await srv?.close(); });

    it('says at start how the trees are read', () => {
      assert.ok(srv.messages().some((m) => options.startLine.test(m)), srv.messages().join('\n'));
    });

    for (const [index, kind] of cases({ wd: '', httpPort: 0 }).entries()) {
      it(`${kind.name}: the next request shows it, every time`, async () => {
        const c = cases(srv)[index];
        const first = c.exact && c.name.startsWith('a marker') ? (await c.read(0))[0] : undefined;
        let written = 0;
        let done = false;
        const stale = [];
        // Readers on the same page meanwhile: they keep the snapshot busy,
        // and for versioned pages check that nothing older than the last
        // finished change comes back.
        const readers = Array.from({ length: READERS }, async () => {
          while (!done) {
            const floor = written;
            const shown = await c.read(floor).catch(() => null);
            if (c.monotonic && shown && shown.length && Math.max(...shown) < floor) stale.push({ floor, shown });
          }
        });
        try {
          for (let i = 1; i <= ROUNDS; i++) {
            c.change(i);
            written = i;
            const shown = await c.read(i);
            if (c.exact) c.exact(shown, i, first);
            else assert.deepEqual(shown, [i], `round ${i}`);
          }
        } finally {
          done = true;
          await Promise.all(readers);
        }
        assert.deepEqual(stale, []);
      });
    }

    // The writer asks again at once after each answer, while its connection
    // still keeps a read pending, and every tenth round only after that
    // short while has passed; the readers' requests arrive beside its own.
    // `fetchers`: one way to fetch a page per connection, the writer's first.
    async function keptConnectionsShowEdits(fetchers) {
      const [writer, ...readers] = fetchers.map((fetchPage) => cases(srv, fetchPage)[0]);
      let written = 0;
      let done = false;
      const stale = [];
      const reading = readers.map(async (c) => {
        while (!done) {
          const floor = written;
          const shown = await c.read(floor).catch(() => null);
          if (shown && shown.length && Math.max(...shown) < floor) stale.push({ floor, shown });
        }
      });
      try {
        for (let i = 1; i <= ROUNDS; i++) {
          if (i % 10 === 0) await sleep(300);
          writer.change(i);
          written = i;
          assert.deepEqual(await writer.read(i), [i], `round ${i}`);
        }
      } finally {
        done = true;
        await Promise.all(reading);
      }
      assert.deepEqual(stale, []);
    }

    it('over kept-alive connections: the next request shows it, every time', async () => {
      const agents = Array.from({ length: READERS + 1 }, () => new http.Agent({ keepAlive: true, maxSockets: 1 }));
      const fresh = [];
      const fetchOn = (agent) => async (route) => {
        const res = await keptGet(srv.httpPort, route, agent);
        if (!res.reused) fresh.push(route);
        return res;
      };
      try {
        await keptConnectionsShowEdits(agents.map(fetchOn));
      } finally {
        for (const agent of agents) agent.destroy();
      }
      // Each agent opened its connection once and kept it.
      assert.equal(fresh.length, agents.length, `fresh connections: ${fresh.length}`);
    });

    it('over kept HTTP/2 sessions: the next request shows it, every time', async () => {
      const sessions = Array.from({ length: READERS + 1 }, () =>
        http2.connect(`https://127.0.0.1:${srv.httpsPort}`, {
          rejectUnauthorized: false, servername: 'localhost', ALPNProtocols: ['h2'],
        }));
      try {
        await keptConnectionsShowEdits(sessions.map((session) => (route) => h2Get(session, route)));
      } finally {
        for (const session of sessions) session.close();
      }
    });
  });
}

suite('with the content snapshot', { startLine: /^content snapshot: fresh is served from memory$/ });
suite('with content_cache: false', {
  conf: { content_cache: false },
  startLine: /^content snapshot: fresh is read from the disk: content_cache is off$/,
});
suite('with a snapshot that can place no watch', {
  env: { OSTRIVO_CONTENT_WATCH_LIMIT: '0' },
  startLine: /^content snapshot: fresh is read from the disk: .*the watch limit is reached$/,
});
