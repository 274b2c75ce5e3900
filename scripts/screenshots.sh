#!/usr/bin/env bash
# Takes the README's screenshots of the demo's page kinds into docs/ with the
# browser suites' tooling (headless Chromium through playwright-core) against
# build/ostrivo. Run after `bash scripts/build.sh --target ostrivo`.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$here/build/ostrivo" ] || { echo "screenshots: build/ostrivo is missing (bash scripts/build.sh --target ostrivo)" >&2; exit 1; }
mkdir -p "$here/docs"
cd "$here/tests/e2e"
node screenshots.mjs
