// A stand-in for the service manager's notify socket: a Unix datagram socket
// (Node has none, so a few lines of Python) that records every datagram with
// the process id of its sender, as the kernel reports it.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const LISTENER = `
import json, os, socket, struct, sys
path = sys.argv[1]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
s.bind(path)
print(json.dumps({"listening": path}), flush=True)
while True:
    data, anc, _, _ = s.recvmsg(4096, socket.CMSG_SPACE(12))
    pid = None
    for level, kind, payload in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
            pid = struct.unpack("iII", payload[:12])[0]
    print(json.dumps({"pid": pid, "state": data.decode("utf8", "replace")}), flush=True)
`;

/** Starts the listener; resolves { socketPath, datagrams, waitFor(re), close() }. */
export async function notifyListener() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-notify-'));
  const socketPath = path.join(dir, 'notify.sock');
  const child = spawn('python3', ['-c', LISTENER, socketPath], { stdio: ['ignore', 'pipe', 'inherit'] });
  const datagrams = [];
  const waiters = new Set();
  let rest = '';
  let listening;
  const ready = new Promise((resolve) => { listening = resolve; });
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    rest += chunk;
    let nl;
    while ((nl = rest.indexOf('\n')) >= 0) {
      const record = JSON.parse(rest.slice(0, nl));
      rest = rest.slice(nl + 1);
      if (record.listening) { listening(); continue; }
      datagrams.push({ ...record, at: Date.now() });
      for (const w of [...waiters]) w();
    }
  });
  await ready;
  return {
    socketPath,
    datagrams,
    /** The first datagram from index `since` on whose text matches `re`. */
    waitFor(re, timeoutMs = 30000, since = 0) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = datagrams.slice(since).find((d) => re.test(d.state));
          if (!found) return;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(found);
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no datagram matching ${re} within ${timeoutMs} ms: ${JSON.stringify(datagrams)}`));
        }, timeoutMs);
        waiters.add(check);
        check();
      });
    },
    close() {
      child.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
