// A real ACME CA on this machine: Debian's pebble, with pebble-challtestsrv
// as its DNS server (every name resolves to 127.0.0.1), so that pebble's
// validations reach the server under test on the ports it is given.
//
//   const ca = await startPebble({ httpPort, tlsPort });
//   ... conf: { acme: true, acme_directory: ca.directory, acme_ca_file: ca.caFile } ...
//
// ca.caFile holds pebble's own HTTPS certificate and the root that signs
// the certificates it issues.
//   await ca.stop();

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';

import { freePort, waitForPort } from './server.mjs';

const PEBBLE = '/usr/bin/pebble';
const CHALLTESTSRV = '/usr/bin/pebble-challtestsrv';

/** Why the ACME suites cannot run here, or null when they can. */
export function pebbleMissing() {
  for (const bin of [PEBBLE, CHALLTESTSRV]) {
    if (!fs.existsSync(bin)) return `${bin} is missing (Debian package "pebble"; scripts/install-deps.sh installs it with the test tools)`;
  }
  return null;
}

/** Pebble's own HTTPS certificate for localhost and 127.0.0.1, made here; trusted through acme_ca_file. */
function makePebbleCertificate(dir) {
  const crt = path.join(dir, 'pebble.crt');
  const key = path.join(dir, 'pebble.key');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '2', '-subj', '/CN=pebble test CA listener',
    '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1',
    '-keyout', key, '-out', crt,
  ], { stdio: 'ignore' });
  return { crt, key };
}

function spawnLogged(file, args, env, lines) {
  const child = spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => lines.push(...chunk.split('\n').filter(Boolean)));
  }
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return { child, exited };
}

async function stopChild({ child, exited }) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  await exited;
}

/**
 * Start pebble (and its DNS server) with its validations aimed at
 * 127.0.0.1:httpPort (HTTP-01) and 127.0.0.1:tlsPort (TLS-ALPN-01).
 * options.port fixes pebble's ACME port (to start it later on a port the
 * server was already told); options.env adds to pebble's environment
 * (PEBBLE_WFE_NONCEREJECT, ...).
 */
export async function startPebble({ httpPort, tlsPort, port, env = {} } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrivo-pebble-'));
  const { crt, key } = makePebbleCertificate(dir);
  const acmePort = port ?? await freePort();
  const managementPort = await freePort();
  const dnsPort = await freePort();
  const challtestManagement = await freePort();
  fs.writeFileSync(path.join(dir, 'pebble.json'), JSON.stringify({
    pebble: {
      listenAddress: `127.0.0.1:${acmePort}`,
      managementListenAddress: `127.0.0.1:${managementPort}`,
      certificate: crt,
      privateKey: key,
      httpPort,
      tlsPort,
      ocspResponderURL: '',
      externalAccountBindingRequired: false,
    },
  }));
  const lines = [];
  const dns = spawnLogged(CHALLTESTSRV, [
    '-defaultIPv4', '127.0.0.1', '-defaultIPv6', '',
    '-dns01', `127.0.0.1:${dnsPort}`, '-http01', '', '-https01', '', '-tlsalpn01', '',
    '-management', `127.0.0.1:${challtestManagement}`,
  ], {}, lines);
  const pebble = spawnLogged(PEBBLE, ['-config', path.join(dir, 'pebble.json'), '-dnsserver', `127.0.0.1:${dnsPort}`], {
    // Validations at once, and every order validated anew.
    PEBBLE_VA_NOSLEEP: '1', PEBBLE_AUTHZREUSE: '0', PEBBLE_WFE_NONCEREJECT: '0', ...env,
  }, lines);
  try {
    await waitForPort(acmePort, 15000);
    await waitForPort(managementPort, 15000);
  } catch (err) {
    await stopChild(pebble);
    await stopChild(dns);
    throw new Error(`${err.message}\n--- pebble ---\n${lines.slice(-20).join('\n')}`);
  }

  /** GET from pebble's management port (its own certificate, trusted). */
  const manage = (p) => new Promise((resolve, reject) => {
    const sock = tls.connect({ host: '127.0.0.1', port: managementPort, ca: fs.readFileSync(crt), servername: 'localhost' });
    const chunks = [];
    sock.on('secureConnect', () => sock.write(`GET ${p} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n`));
    sock.on('data', (c) => chunks.push(c));
    sock.on('end', () => {
      const text = Buffer.concat(chunks).toString();
      resolve(text.slice(text.indexOf('\r\n\r\n') + 4));
    });
    sock.on('error', reject);
  });

  // What the server trusts: pebble's listener, and the root of the chains it
  // issues (a pair that does not verify against these is replaced at once).
  const bundle = path.join(dir, 'ca.pem');
  fs.writeFileSync(bundle, fs.readFileSync(crt, 'utf8') + await manage('/roots/0'));

  return {
    directory: `https://localhost:${acmePort}/dir`,
    caFile: bundle,
    port: acmePort,
    lines,
    /** The root that signs pebble's chains (made anew at every start). */
    root: () => manage('/roots/0'),
    async stop() {
      await stopChild(pebble);
      await stopChild(dns);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
