// A certificate authority of the test's own and a server certificate it
// signed, for browsers that check the chain (Firefox refuses a self-signed
// certificate that is its own CA as a server's certificate).

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

/**
 * In `dir`: ca.crt (and its key) and <name>.crt / <name>.key signed by it
 * (SAN DNS:<name>, not a CA). Returns { caFile, cert, key, spki } with the
 * PEM texts of the server's pair and the base64 SHA-256 of its public key
 * (what Chromium's --ignore-certificate-errors-spki-list takes).
 */
export function makeSignedCert(dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  const at = (f) => path.join(dir, f);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  const quiet = { stdio: 'ignore' };
  execFileSync('openssl', ['req', '-x509', ...ec, '-days', '2', '-subj', '/CN=ostrivo test CA',
    '-keyout', at('ca.key'), '-out', at('ca.crt')], quiet);
  execFileSync('openssl', ['req', ...ec, '-subj', `/CN=${name}`, '-keyout', at(`${name}.key`), '-out', at(`${name}.csr`)], quiet);
  fs.writeFileSync(at('ext.cnf'), `subjectAltName=DNS:${name}\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  execFileSync('openssl', ['x509', '-req', '-in', at(`${name}.csr`), '-CA', at('ca.crt'), '-CAkey', at('ca.key'),
    '-CAcreateserial', '-days', '2', '-extfile', at('ext.cnf'), '-out', at(`${name}.crt`)], quiet);
  const key = fs.readFileSync(at(`${name}.key`), 'utf8');
  const spkiDer = crypto.createPublicKey(key).export({ type: 'spki', format: 'der' });
  return {
    caFile: at('ca.crt'),
    cert: fs.readFileSync(at(`${name}.crt`), 'utf8'),
    key,
    spki: crypto.createHash('sha256').update(spkiDer).digest('base64'),
  };
}
