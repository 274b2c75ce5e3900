// Headless Chromium for the browser suites, and the repository's demo site
// as fixture files.

import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

import { REPO } from './server.mjs';

export const CHROMIUM = '/usr/bin/chromium';

// Nothing in the background that could reach beyond the loopback address.
const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

/** A headless Chromium; `extraArgs` come after the common ones. */
export function launchChromium(extraArgs = []) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...ARGS, ...extraArgs] });
}

/** The bytes of one file of the repository (`rel` from its top). */
export function repoFile(rel) {
  return fs.readFileSync(path.join(REPO, rel));
}

/**
 * The files under `dir` of the repository, all the way down, as a files
 * object for startServer: each named `prefix` + its path below `dir`.
 */
export function repoFiles(dir, prefix, out = {}) {
  const full = path.join(REPO, dir);
  for (const entry of fs.readdirSync(full, { withFileTypes: true })) {
    if (entry.isDirectory()) repoFiles(path.join(dir, entry.name), `${prefix}${entry.name}/`, out);
    else out[`${prefix}${entry.name}`] = fs.readFileSync(path.join(full, entry.name));
  }
  return out;
}
