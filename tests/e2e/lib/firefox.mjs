// Headless Firefox ESR for the browser suites, driven over WebDriver BiDi
// (built into Firefox; no driver program), in a profile of its own that
// trusts one test CA and resolves every name to the loopback address.
//
//   const ff = await launchFirefox({ caFile, prefs: { ... } });
//   await ff.navigate('https://localhost:8443/');
//   const title = await ff.evaluate('document.title');
//   await ff.close();

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

export const FIREFOX = '/usr/bin/firefox-esr';

// Nothing in the background that could reach beyond the loopback address,
// and every name at 127.0.0.1.
const PREFS = {
  'network.dns.forceResolve': '127.0.0.1',
  'network.proxy.type': 0,
  'app.update.enabled': false,
  'app.update.auto': false,
  'browser.shell.checkDefaultBrowser': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'browser.startup.page': 0,
  'datareporting.policy.dataSubmissionEnabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'toolkit.telemetry.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'extensions.update.enabled': false,
  'extensions.blocklist.enabled': false,
  'browser.newtabpage.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'security.OCSP.enabled': 0,
  'remote.prefs.recommended': true,
};

function prefLine(name, value) {
  return `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});\n`;
}

/**
 * Starts Firefox headless. `caFile`: a PEM CA certificate the profile
 * trusts for web sites; `prefs`: more preferences. Resolves once the BiDi
 * session is open, with { navigate(url), evaluate(expression), close(), pid }.
 */
export async function launchFirefox({ caFile, prefs = {}, timeoutMs = 30000 } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-firefox-'));
  fs.writeFileSync(path.join(profile, 'user.js'),
    Object.entries({ ...PREFS, ...prefs }).map(([k, v]) => prefLine(k, v)).join(''));
  if (caFile) {
    execFileSync('certutil', ['-N', '-d', `sql:${profile}`, '--empty-password'], { stdio: 'ignore' });
    execFileSync('certutil', ['-A', '-d', `sql:${profile}`, '-n', 'ostrivo test CA', '-t', 'C,,', '-i', caFile], { stdio: 'ignore' });
  }
  const child = spawn(FIREFOX, ['--headless', '--no-remote', '--profile', profile, '--remote-debugging-port', '0'], {
    stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: '1' },
  });
  let output = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const cleanup = () => fs.rmSync(profile, { recursive: true, force: true });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
    cleanup();
  };
  // "WebDriver BiDi listening on ws://127.0.0.1:PORT" on its output.
  const wsUrl = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`firefox did not open WebDriver BiDi: ${output.slice(-2000)}`)), timeoutMs);
    const look = (chunk) => {
      output += chunk;
      const m = /WebDriver BiDi listening on (ws:\/\/\S+)/.exec(output);
      if (m) { clearTimeout(timer); resolve(m[1]); }
    };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`firefox exited (${code}): ${output.slice(-2000)}`)); });
  }).catch(async (err) => { await stop(); throw err; });

  const ws = new WebSocket(`${wsUrl}/session`);
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  let nextId = 1;
  const pending = new Map();
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.type === 'error') p.reject(new Error(`${msg.error}: ${msg.message}`));
    else p.resolve(msg.result);
  });
  const send = (method, params) => new Promise((resolve, reject) => {
    const id = nextId++;
    const timer = setTimeout(() => { pending.delete(id); reject(new Error(`${method}: no answer within ${timeoutMs} ms`)); }, timeoutMs);
    pending.set(id, {
      resolve: (v) => { clearTimeout(timer); resolve(v); },
      reject: (e) => { clearTimeout(timer); reject(e); },
    });
    ws.send(JSON.stringify({ id, method, params }));
  });

  try {
    await send('session.new', { capabilities: { alwaysMatch: { acceptInsecureCerts: false } } });
    const tree = await send('browsingContext.getTree', {});
    const context = tree.contexts[0].context;
    return {
      pid: child.pid,
      navigate: (url) => send('browsingContext.navigate', { context, url, wait: 'complete' }),
      /** The value of `expression` (JSON-able), evaluated in the page. */
      evaluate: async (expression) => {
        const r = await send('script.evaluate', {
          expression: `JSON.stringify(${expression})`, target: { context }, awaitPromise: true,
        });
        if (r.type === 'exception') throw new Error(`in the page: ${r.exceptionDetails?.text}`);
        return JSON.parse(r.result.value);
      },
      close: async () => {
        try { await send('session.end', {}); } catch { /* going anyway */ }
        ws.close();
        await stop();
      },
    };
  } catch (err) {
    ws.close();
    await stop();
    throw err;
  }
}
