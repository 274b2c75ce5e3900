// The harness's check of a server built with OSTRIVO_SANITIZE: a report of
// AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer in the
// server's output fails the test; ordinary log lines do not.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { sanitizerReport } from './lib/server.mjs';

const LOG = [
  '2026/12/15 11:00:00 Listening::8080',
  '2026/12/15 11:00:01 [http] 200 | 1ms | 127.0.0.1 | GET /runtime/error',
];

test('reports of each sanitizer are found, from their first line on', () => {
  const reports = [
    ['=================================================================',
      '==4711==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011',
      'READ of size 1 at 0x602000000011 thread T3'],
    ['src/handlers/static_files.cpp:120:5: runtime error: unsigned integer overflow'],
    ['==4711==ERROR: LeakSanitizer: detected memory leaks'],
  ];
  for (const report of reports) {
    const found = sanitizerReport([...LOG, ...report, 'after']);
    assert.ok(found, report.join('\n'));
    assert.ok(found.startsWith(report.find((l) => !l.startsWith('====='))), found);
    assert.ok(found.endsWith('after'));
  }
});

test('a clean log has no report', () => {
  assert.equal(sanitizerReport(LOG), null);
  assert.equal(sanitizerReport([]), null);
});
