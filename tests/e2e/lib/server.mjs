// Test harness: runs the real ostrivo binary in a throw-away working directory.
//
//   const srv = await startServer({ files: { 'pub/favicon.ico': ICO }, certs: ['localhost'] });
//   ... requests against srv.httpPort / srv.httpsPort ...
//   await srv.close();
//
// Every server gets its own temp directory, its own ports (from the block of
// its test process, see ports.mjs) and its own certificates, so test files
// can run side by side. A server that cannot listen on a port it was given
// fails its test at once with the server's own line.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { freePort, isReservedPort } from './ports.mjs';

export { freePort };

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '../../..');
export const BIN = process.env.OSTRIVO_BIN || path.join(REPO, 'build', 'ostrivo');

export const READY_LINE = '######### ready ##########';

/** The version name and build date the binary was built with (its --version). */
export function buildStamp() {
  const out = execFileSync(BIN, ['--version'], { encoding: 'utf8' });
  const m = /^ostrivo (\S+) \(built (\d{4}-\d{2}-\d{2})\)\n$/.exec(out);
  if (!m) throw new Error(`unexpected --version output: ${out}`);
  return { version: m[1], date: m[2] };
}

// "YYYY/MM/DD HH:MM:SS " in front of every log line.
export const TIME_PREFIX = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

const live = new Set();
process.on('exit', () => {
  for (const child of live) {
    try { child.kill('SIGKILL'); } catch { /* already gone */ }
  }
});

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Self-signed certificate and key for `name` (CN and SAN), into dir/name.crt and dir/name.key. */
export function makeCert(dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  const crt = path.join(dir, `${name}.crt`);
  const key = path.join(dir, `${name}.key`);
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '2', '-subj', `/CN=${name}`,
    '-addext', `subjectAltName=DNS:${name}`,
    '-keyout', key, '-out', crt,
  ], { stdio: 'ignore' });
  return { crt, key };
}

// A report of AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer
// (a server built with OSTRIVO_SANITIZE): close() fails when the server's
// output holds one.
export const SANITIZER_REPORT = /ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|SUMMARY: (AddressSanitizer|UndefinedBehaviorSanitizer|LeakSanitizer)/;

/** The server's output from the first sanitizer report on, or null. */
export function sanitizerReport(lines) {
  const first = lines.findIndex((line) => SANITIZER_REPORT.test(line));
  return first < 0 ? null : lines.slice(first, first + 80).join('\n');
}

/** Strip the time prefix of a log line. */
export function message(line) {
  return line.replace(TIME_PREFIX, '');
}

// What the server says when it cannot listen: "https: cannot listen on
// :8443: ..." for a listener (it does not start), "status_listen
// 127.0.0.1:9145: ...: no status page" for the status page (it goes on
// without it).
const LISTEN_FAILURES = [/^\w+: cannot listen on \S*:(\d+): /, /^status_listen \S*:(\d+): .*: no status page$/];

/**
 * The port of a listen failure on a port that this process handed out, or
 * null. A port of a test's own choosing (one it holds, one needing root)
 * is a case under test, not a fault, and so is one of `taken`.
 */
function reservedPortNotHad(msg, taken = []) {
  for (const re of LISTEN_FAILURES) {
    const m = re.exec(msg);
    if (m && isReservedPort(m[1]) && !taken.includes(Number(m[1]))) return Number(m[1]);
  }
  return null;
}

async function writeFixtures(wd, files = {}, symlinks = {}) {
  for (const [rel, content] of Object.entries(files)) {
    const p = path.join(wd, rel);
    if (rel.endsWith('/')) {
      await fsp.mkdir(p, { recursive: true });
      continue;
    }
    await fsp.mkdir(path.dirname(p), { recursive: true });
    await fsp.writeFile(p, content);
  }
  for (const [name, target] of Object.entries(symlinks)) {
    const p = path.join(wd, name);
    await fsp.mkdir(path.dirname(p), { recursive: true });
    await fsp.symlink(target, p);
  }
}

function portAccepts(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const sock = net.connect({ port, host });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

export async function waitForPort(port, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (await portAccepts(port)) return;
    await sleep(50);
  }
  throw new Error(`port ${port} does not accept connections after ${timeoutMs} ms`);
}

export async function waitForPortClosed(port, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (!(await portAccepts(port))) return;
    await sleep(100);
  }
  throw new Error(`port ${port} still accepts connections after ${timeoutMs} ms`);
}

/** PIDs of processes (other than ours) whose working directory is `dir`. */
export function processesInDir(dir) {
  if (!fs.existsSync(dir)) return [];
  const real = fs.realpathSync(dir);
  const pids = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/cwd`) === real) pids.push(Number(entry));
    } catch { /* gone or not ours to look at */ }
  }
  return pids;
}

/**
 * Start a server.
 *
 * options:
 *   conf      - object of conf.yaml keys (merged over {http, https} with free ports;
 *               a string or an array value goes in as JSON, which YAML reads),
 *               a string (written verbatim), or null (no conf.yaml at all)
 *   files     - { 'rel/path': string|Buffer, 'dir/': '' } or a function (ports) => that object
 *   symlinks  - { name: target }
 *   certs     - names to make certificate pairs for under cert/ (default ['localhost'])
 *   copyBinary- copy the binary into the working dir and start it there as ./ostrivo
 *   waitReady - wait for the ready line and the HTTP port (default true)
 *   env       - variables added to the server's environment
 *   takenPorts- ports the test has taken on purpose: the server's failure to
 *               listen on them is what it tests (see waitForLog)
 *   prefix    - a command the server runs under, such as ['taskset', '-c', '0,1']
 *   unprivileged - when the tests run as root: run the server as nobody (setpriv),
 *               with the working directory given to that user
 *   openFiles - the server's open-file limit (soft and hard), lowered by prlimit
 */
export async function startServer(options = {}) {
  const {
    conf = {},
    files = {},
    symlinks = {},
    certs = ['localhost'],
    copyBinary = false,
    waitReady = true,
    // Generous: a sanitizer build on a busy machine takes long to start with a big content tree.
    readyTimeout = 30000,
    env = {},
    takenPorts = [],
    // Started as a script's background job is: with SIGINT ignored.
    interruptIgnored = false,
    // Started from another directory with `-C <working directory>`.
    dashC = false,
    unprivileged = false,
    prefix = [],
    openFiles = null,
  } = options;

  if (!fs.existsSync(BIN)) {
    throw new Error(`server binary not found at ${BIN} (build it, or set OSTRIVO_BIN)`);
  }

  const wd = await fsp.mkdtemp(path.join(os.tmpdir(), 'ostrivo-e2e-'));
  let httpPort = null;
  let httpsPort = null;
  if (conf !== null && typeof conf === 'object') {
    httpPort = conf.http ?? await freePort();
    httpsPort = conf.https ?? await freePort();
    const all = { http: httpPort, https: httpsPort, ...conf };
    const yaml = Object.entries(all)
      .filter(([, v]) => v !== undefined)
      .map(([k, v]) => `${k}: ${typeof v === 'string' || Array.isArray(v) ? JSON.stringify(v) : v}`)
      .join('\n') + '\n';
    await fsp.writeFile(path.join(wd, 'conf.yaml'), yaml);
  } else if (typeof conf === 'string') {
    await fsp.writeFile(path.join(wd, 'conf.yaml'), conf);
  }

  const ports = { httpPort, httpsPort, wd };
  await writeFixtures(wd, typeof files === 'function' ? files(ports) : files, symlinks);
  for (const name of certs) makeCert(path.join(wd, 'cert'), name);

  let command = BIN;
  if (copyBinary) {
    await fsp.copyFile(BIN, path.join(wd, 'ostrivo'));
    await fsp.chmod(path.join(wd, 'ostrivo'), 0o755);
    command = './ostrivo';
  }

  const serverArgs = dashC ? ['-C', wd] : [];
  let [file, args] = interruptIgnored
    ? ['/bin/sh', ['-c', 'trap "" INT; exec "$0" "$@"', command, ...serverArgs]]
    : [command, serverArgs];
  if (unprivileged && process.getuid() === 0) {
    execFileSync('chown', ['-R', 'nobody:nogroup', wd]);
    [file, args] = ['setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', file, ...args]];
  }
  if (prefix.length) [file, args] = [prefix[0], [...prefix.slice(1), file, ...args]];
  if (openFiles) [file, args] = ['prlimit', [`--nofile=${openFiles}:${openFiles}`, '--', file, ...args]];
  const child = spawn(file, args, {
    cwd: dashC ? os.tmpdir() : wd, stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env },
  });
  live.add(child);

  const lines = [];
  const waiters = new Set();
  let exitInfo = null;
  // The first line saying the server could not listen on a port it was
  // given: every wait for a line fails with it from then on.
  let listenFailure = null;
  // 'close' comes after the exit and the end of both output streams.
  const outputDone = new Promise((resolve) => { child.on('close', resolve); });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      live.delete(child);
      exitInfo = { code, signal };
      resolve(exitInfo);
    });
  });
  child.on('error', (err) => {
    live.delete(child);
    exitInfo = { code: null, signal: null, error: err };
  });

  // OSTRIVO_E2E_SERVER_LOGS=<dir> keeps each server's whole output in
  // <dir>/<pid>.log, for a failure whose report the test shows only in part.
  const logDir = process.env.OSTRIVO_E2E_SERVER_LOGS;
  const keep = logDir ? fs.createWriteStream(path.join(logDir, `${child.pid}.log`)) : null;
  if (keep) child.on('close', () => keep.end());
  const feed = (stream) => {
    let rest = '';
    if (keep) stream.on('data', (chunk) => keep.write(chunk));
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      rest += chunk;
      let nl;
      while ((nl = rest.indexOf('\n')) >= 0) {
        const line = rest.slice(0, nl).replace(/\r$/, '');
        rest = rest.slice(nl + 1);
        lines.push(line);
        if (!listenFailure && reservedPortNotHad(message(line), takenPorts) !== null) listenFailure = { line, index: lines.length - 1 };
        for (const w of [...waiters]) w.check();
      }
    });
    stream.on('end', () => {
      if (rest) { lines.push(rest); rest = ''; }
      for (const w of [...waiters]) w.check();
    });
  };
  feed(child.stdout);
  feed(child.stderr);

  let closed = false;
  let fences = 0;
  const tail = (n = 40) => lines.slice(-n).join('\n');

  const srv = {
    wd,
    httpPort,
    httpsPort,
    child,
    pid: child.pid,
    lines,
    exited,
    get exitInfo() { return exitInfo; },
    tail,

    /** Index to pass as `since` for lines logged from now on. */
    mark() { return lines.length; },

    /**
     * Whether the server runs with AddressSanitizer. Its freed memory waits
     * in a quarantine of up to 256 MiB, so resident memory then says
     * nothing about what the server holds.
     */
    sanitized() { return fs.readFileSync(`/proc/${child.pid}/maps`, 'utf8').includes('libasan'); },

    /** Messages (time prefix stripped) from index `since` on. */
    messages(since = 0) { return lines.slice(since).map(message); },

    /**
     * Resolve with { line, index } for the first line from `since` on whose
     * message (time prefix stripped) matches `re`. Rejects at once when the
     * server could not listen on a port it was given (and that line is not
     * the one waited for), or when it has ended without the line.
     */
    waitForLog(re, timeoutMs = 10000, since = 0) {
      return new Promise((resolve, reject) => {
        let scanned = since;
        const w = {
          check() {
            for (; scanned < lines.length; scanned++) {
              if (re.test(message(lines[scanned]))) {
                finish();
                resolve({ line: lines[scanned], index: scanned });
                return;
              }
              if (listenFailure && scanned >= listenFailure.index) break;
            }
            if (listenFailure) {
              finish();
              reject(new Error(`the server could not listen on a port it was given, waiting for ${re}:\n${listenFailure.line}\n--- log ---\n${tail()}`));
            } else if (exitInfo && child.stdout.readableEnded && child.stderr.readableEnded) {
              finish();
              reject(new Error(`server exited (${JSON.stringify(exitInfo)}) before a line matching ${re}\n--- log ---\n${tail()}`));
            }
          },
        };
        const timer = setTimeout(() => {
          finish();
          reject(new Error(`no log line matching ${re} within ${timeoutMs} ms\n--- log ---\n${tail()}`));
        }, timeoutMs);
        function finish() { clearTimeout(timer); waiters.delete(w); }
        waiters.add(w);
        w.check();
      });
    },

    /**
     * The index of a log line that comes after every line logged for the
     * requests answered so far, and before any line of a request sent after
     * this resolves. The server logs what a request does, and its request
     * line, before the answer goes out, but the lines reach us a little
     * later: a count of lines taken after an answer may come before them.
     * This asks for a path of its own, which logs its request line only,
     * and waits for that line.
     */
    async logFence() {
      if (!httpPort) throw new Error('logFence needs the HTTP port of the server');
      const target = `/.log-fence/${process.pid}-${++fences}`;
      await new Promise((resolve, reject) => {
        const req = http.get({ host: '127.0.0.1', port: httpPort, path: target, agent: false }, (res) => {
          res.resume();
          res.on('end', resolve);
          res.on('error', reject);
        });
        req.setTimeout(10000, () => req.destroy(new Error(`GET ${target}: no answer within 10 s`)));
        req.on('error', reject);
      });
      const quoted = target.replace(/[.]/g, '\\.');
      return (await srv.waitForLog(new RegExp(`^\\[http\\] \\d+ \\|.*\\| GET ${quoted}$`), 10000)).index;
    },

    /**
     * Runs `act` between two fences (see logFence) and resolves with what it
     * returned and the messages logged meanwhile: those of the requests it
     * made, and nothing of one made before.
     */
    async logOf(act) {
      const from = await srv.logFence();
      const result = await act();
      const to = await srv.logFence();
      return { result, messages: lines.slice(from + 1, to).map(message) };
    },

    /** SIGINT, wait for the exit, return the exit code (null when a signal ended it). */
    async stop(timeoutMs = 20000) {
      if (!exitInfo) {
        child.kill('SIGINT');
        let timer;
        const timeout = new Promise((resolve) => { timer = setTimeout(resolve, timeoutMs, 'timeout'); });
        const outcome = await Promise.race([exited, timeout]);
        clearTimeout(timer);
        if (outcome === 'timeout') {
          child.kill('SIGKILL');
          await exited;
          throw new Error(`server did not exit within ${timeoutMs} ms of SIGINT\n--- log ---\n${tail()}`);
        }
      }
      await exited;
      await srv.outputEnded();
      return exitInfo.code;
    },

    /**
     * Resolves once the output of an ended server has all come in (its last
     * lines may still be in the pipe when the exit is seen), or after
     * `timeoutMs`: a new instance it started may hold the pipe open.
     */
    async outputEnded(timeoutMs = 2000) {
      let timer;
      await Promise.race([outputDone, new Promise((resolve) => { timer = setTimeout(resolve, timeoutMs); })]);
      clearTimeout(timer);
    },

    /**
     * Kill everything still running from this working dir and remove it.
     * Throws when the server's output holds a sanitizer report.
     */
    async close() {
      if (closed) return;
      closed = true;
      if (!exitInfo) {
        child.kill('SIGKILL');
        await exited;
      }
      for (const pid of processesInDir(wd)) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      }
      // The last lines of a report may still be on their way.
      await srv.outputEnded();
      if (!process.env.KEEP_WD) await fsp.rm(wd, { recursive: true, force: true });
      const report = sanitizerReport(lines);
      if (report) throw new Error(`sanitizer report from the server:\n${report}`);
    },
  };

  if (waitReady) {
    try {
      await srv.waitForLog(new RegExp(`^${READY_LINE}$`), readyTimeout);
      if (httpPort) await waitForPort(httpPort, readyTimeout);
    } catch (err) {
      await srv.close();
      throw err;
    }
  }
  return srv;
}
