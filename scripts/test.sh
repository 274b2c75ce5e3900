#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests and
# the end-to-end suites against the real binary.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$here/scripts/common.sh"
OSTRIVO_WITH_TEST_TOOLS=1 "$here/scripts/install-deps.sh"
# Every build directory made below uses Ninja (see build.sh).
export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}
# Includes point down the layers (the build runs the same check).
bash "$here/scripts/check-layers.sh"
"$here/scripts/build.sh"

(cd "$here/build" && ctest --output-on-failure)

# Every fuzz target for a short, bounded time (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer; build-fuzz/). A crash fails the run. Off by
# default (it takes a while); OSTRIVO_FUZZ_SECONDS=60 turns it on, as CI does.
if [ "${OSTRIVO_FUZZ_SECONDS:-0}" -gt 0 ]; then
  "$here/scripts/fuzz.sh" all "$OSTRIVO_FUZZ_SECONDS"
fi

e2e="$here/tests/e2e"
ensure_e2e_modules "$e2e"
# The services' suites use a private MariaDB of their own (data directory and
# port), which this script stops again if it started it.
use_private_mariadb "$here/build/test-mariadb" "${OSTRIVO_TEST_DB_PORT:-13307}" test

cd "$e2e"
node --test

# Two instances behind HAProxy on a MariaDB of their own: logins, whisper
# and WebSocket across instances, and a rolling restart under load.
OSTRIVO_SCALE_DB_PORT=${OSTRIVO_SCALE_DB_PORT:-13600} "$here/scripts/scale-test.sh"

# The Debian package: built, checked by lintian and systemd-analyze,
# installed, tried and removed again (skipped without root or sudo).
"$here/scripts/package-test.sh"

# Once more with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-sanitize/): the unit tests, then the end-to-end suites against the
# sanitizer binary. Every report aborts the program that made it, and the
# suites' harness fails a test whose server printed a report. Leaks are
# checked: what lives until the end is reachable from globals, and the
# server's own fast exit (_exit) skips the check, so only real leaks of a
# normally ending program show up. The browser suites are left out here:
# chromium against the slower binary takes long and tests the pages, which
# the other suites reach as well.
# Off by default (it takes a while); OSTRIVO_SANITIZER_PASS=1 turns it on, as
# CI does.
[ "${OSTRIVO_SANITIZER_PASS:-0}" = 1 ] || exit 0
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
san="$here/build-sanitize"
cmake -S "$here" -B "$san" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRIVO_SANITIZE=ON >/dev/null
cmake --build "$san" -j"$(nproc)"
(cd "$san" && ctest --output-on-failure)
suites=()
for f in *.test.mjs; do
  case "$f" in browser-*) ;; *) suites+=("$f") ;; esac
done
OSTRIVO_BIN="$san/ostrivo" node --test "${suites[@]}"
