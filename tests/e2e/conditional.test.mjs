// Conditional requests over HTTP/1.1, HTTP/2 and HTTP/3 for every kind of answer
// with validators: a site file (tag and time, ranges), a compiled-in file
// (tag, ranges) and a rendered page (tag; kept in memory after its first
// renders). Each precondition alone and beside the others that it wins or
// loses against.

import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';

import { startServer } from './lib/server.mjs';
import { PROTOCOLS, PROTOCOLS_CONF, icon } from './lib/client.mjs';

const CONTENT = '0123456789abcdefghij';
const MODIFIED = new Date('2020-01-02T03:04:05Z');
const FILES = {
  'pub/favicon.ico': icon('PUB'),
  'pub/corp_en.txt': 'Conditional',
  'pub/5/title_en.txt': 'Product',
  'pub/5/0/en.txt': 'A part of the page. '.repeat(20),
  'pub/file.txt': CONTENT,
};

const ANOTHER = '"another-tag"';
const date = (ms) => new Date(MODIFIED.getTime() + ms).toUTCString();
const EARLIER = date(-86400e3);
const LATER = date(86400e3);

// [what, headers (from the answer's own tag and time), status, body
// ('whole', 'range' or 'none')]. `tag` and `time` are the answer's ETag and
// Last-Modified.
const WITH_TIME = ({ tag, time }) => [
  ['If-Range with the tag', { Range: 'bytes=0-9', 'If-Range': tag }, 206, 'range'],
  ['If-Range with another tag', { Range: 'bytes=0-9', 'If-Range': ANOTHER }, 200, 'whole'],
  ['If-Range with the weak form of the tag', { Range: 'bytes=0-9', 'If-Range': `W/${tag}` }, 200, 'whole'],
  ['If-Range with the file time', { Range: 'bytes=0-9', 'If-Range': time }, 206, 'range'],
  ['If-Range with an earlier time', { Range: 'bytes=0-9', 'If-Range': EARLIER }, 200, 'whole'],
  ['If-Match with the tag', { 'If-Match': tag }, 200, 'whole'],
  ['If-Match with a list holding the tag', { 'If-Match': `${ANOTHER}, ${tag}` }, 200, 'whole'],
  ['If-Match with another tag', { 'If-Match': ANOTHER }, 412, 'none'],
  ['If-Match with the weak form of the tag', { 'If-Match': `W/${tag}` }, 412, 'none'],
  ['If-Match with another tag and a Range', { 'If-Match': ANOTHER, Range: 'bytes=0-9' }, 412, 'none'],
  ['If-Unmodified-Since an earlier time', { 'If-Unmodified-Since': EARLIER }, 412, 'none'],
  ['If-Unmodified-Since the file time', { 'If-Unmodified-Since': time }, 200, 'whole'],
  ['If-Match with the tag wins over If-Unmodified-Since', { 'If-Match': tag, 'If-Unmodified-Since': EARLIER }, 200, 'whole'],
  ['If-None-Match with the tag', { 'If-None-Match': tag }, 304, 'none'],
  ['If-Match failing comes before If-None-Match', { 'If-Match': ANOTHER, 'If-None-Match': tag }, 412, 'none'],
  ['If-Modified-Since the file time', { 'If-Modified-Since': time }, 304, 'none'],
  ['If-Modified-Since a later time beside another tag in If-None-Match', { 'If-None-Match': ANOTHER, 'If-Modified-Since': LATER }, 200, 'whole'],
];
// Answers without a time: the dates are not looked at.
const TAG_ONLY = ({ tag }) => [
  ['If-Match with the tag', { 'If-Match': tag }, 200, 'whole'],
  ['If-Match with another tag', { 'If-Match': ANOTHER }, 412, 'none'],
  ['If-Match with the weak form of the tag', { 'If-Match': `W/${tag}` }, 412, 'none'],
  ['If-None-Match with the tag', { 'If-None-Match': tag }, 304, 'none'],
  ['If-None-Match with the weak form of the tag', { 'If-None-Match': `W/${tag}` }, 304, 'none'],
  ['If-Unmodified-Since an earlier time (no time to compare)', { 'If-Unmodified-Since': EARLIER }, 200, 'whole'],
];
const RANGED_TAG_ONLY = (v) => [
  ...TAG_ONLY(v),
  ['If-Range with the tag', { Range: 'bytes=0-9', 'If-Range': v.tag }, 206, 'range'],
  ['If-Range with another tag', { Range: 'bytes=0-9', 'If-Range': ANOTHER }, 200, 'whole'],
  ['If-Range with a time (none to compare)', { Range: 'bytes=0-9', 'If-Range': EARLIER }, 200, 'whole'],
];

const RESOURCES = [
  { name: 'a site file', path: '/pub/file.txt', cases: WITH_TIME },
  { name: 'a compiled-in file', path: '/fixed/css/page.css', cases: RANGED_TAG_ONLY },
  { name: 'a rendered page', path: '/page/en/5', cases: TAG_ONLY },
];

let srv;
before(async () => {
  srv = await startServer({ files: FILES, conf: PROTOCOLS_CONF });
  await fs.utimes(path.join(srv.wd, 'pub/file.txt'), MODIFIED, MODIFIED);
});
after(async () => { await srv?.close(); });

for (const protocol of PROTOCOLS) describe(`over ${protocol.name}`, () => {
  const get = (p, headers = {}) => protocol.request(srv, { path: p, headers: { Host: 'localhost', ...headers } });

  for (const resource of RESOURCES) {
    describe(resource.name, () => {
      it('answers each precondition as HTTP asks', async () => {
        // The page is rendered twice first: from then on it is kept.
        await get(resource.path);
        const whole = await get(resource.path);
        assert.equal(whole.status, 200);
        const validators = { tag: whole.headers.etag, time: whole.headers['last-modified'] };
        assert.match(validators.tag, /^"[^"]+"$/, 'a strong tag');
        if (resource.cases === WITH_TIME) assert.equal(validators.time, MODIFIED.toUTCString());
        for (const [what, headers, status, body] of resource.cases(validators)) {
          const res = await get(resource.path, headers);
          const label = `${what}: ${JSON.stringify(headers)}`;
          assert.equal(res.status, status, label);
          if (body === 'whole') {
            assert.deepEqual(res.body, whole.body, `${label}: the whole body`);
            assert.equal(res.headers['content-range'], undefined, label);
          }
          if (body === 'range') {
            assert.deepEqual(res.body, whole.body.subarray(0, 10), `${label}: the range`);
            assert.equal(res.headers['content-range'], `bytes 0-9/${whole.body.length}`, label);
          }
          if (body === 'none') {
            assert.equal(res.body.length, 0, `${label}: no body`);
            assert.equal(res.headers.etag, validators.tag, `${label}: the tag`);
            assert.equal(res.headers['content-type'], undefined, `${label}: no content type`);
          }
          // A 412 tells the validators the client's did not match.
          if (status === 412) assert.equal(res.headers['last-modified'], validators.time, `${label}: the time`);
        }
      });
    });
  }
});
