// The samples of the status page (`status_listen`), for tests that wait on
// the server's own count of something.

import { request } from './client.mjs';

/** One scrape of /metrics on `port`: { 'name{labels}': value }. */
export async function scrape(port) {
  const res = await request(port, { path: '/metrics' });
  if (res.status !== 200) throw new Error(`/metrics answered ${res.status}`);
  const samples = {};
  for (const line of res.text.split('\n')) {
    const m = /^([^#\s]\S*) (\S+)$/.exec(line);
    if (m) samples[m[1]] = Number(m[2]);
  }
  return samples;
}

/** The open HTTP connections of both listeners, as the server counts them. */
export async function openConnections(port) {
  const samples = await scrape(port);
  return samples['ostrivo_open_connections{listener="http"}'] + samples['ostrivo_open_connections{listener="https"}'];
}
