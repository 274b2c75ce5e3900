#!/usr/bin/env bash
# Runs the whole end-to-end suite several times in a row, as `node --test`
# runs it (one process per suite, as many at once as it likes), and prints
# each run's counts and wall time. A race that shows only when many suites
# share the machine shows here.
#
#   scripts/e2e-repeat.sh [-n RUNS] [-j CONCURRENCY] [--hog CPUS] [--cores N]
#
#   -n RUNS         runs in a row (default 5)
#   -j CONCURRENCY  suites at once (node's --test-concurrency; default: its own
#                   choice, one less than the number of cores)
#   --hog CPUS      beside each run, stress-ng keeps CPUS cores busy (bounded
#                   in time, stopped when the run ends)
#   --cores N       the suites, their servers and the hog run on the first N
#                   cores only (taskset), as on a small machine
#
# Uses build/ostrivo (or $OSTRIVO_BIN) as it is: build first. The services'
# suites use the private MariaDB of scripts/test.sh (port
# $OSTRIVO_TEST_DB_PORT, default 13307). Every run's output goes to
# build/e2e-runs/run-N.log. Exits non-zero when a run failed.
set -euo pipefail
# One function, read whole before it runs: an edit of this file during a
# run does not change the run.
main() {
  here=$(cd "$(dirname "$0")/.." && pwd)
  # shellcheck source=scripts/common.sh
  . "$here/scripts/common.sh"

  runs=5
  concurrency=""
  hog=0
  cores=0
  while [ $# -gt 0 ]; do
    case "$1" in
      -n) runs=$2; shift 2 ;;
      -j) concurrency=$2; shift 2 ;;
      --hog) hog=$2; shift 2 ;;
      --cores) cores=$2; shift 2 ;;
      *) echo "e2e-repeat: unknown argument $1" >&2; exit 2 ;;
    esac
  done
  if [ "$hog" -gt 0 ] && ! command -v stress-ng >/dev/null; then
    echo "e2e-repeat: stress-ng is missing (OSTRIVO_WITH_TEST_TOOLS=1 scripts/install-deps.sh)" >&2
    exit 2
  fi

  e2e="$here/tests/e2e"
  ensure_e2e_modules "$e2e"
  use_private_mariadb "$here/build/test-mariadb" "${OSTRIVO_TEST_DB_PORT:-13307}" e2e-repeat
  logs="$here/build/e2e-runs"
  mkdir -p "$logs"

  pin=()
  [ "$cores" -gt 0 ] && pin=(taskset -c "0-$((cores - 1))")
  args=(--test-reporter=tap)
  [ -n "$concurrency" ] && args+=("--test-concurrency=$concurrency")
  hog_pid=""
  stop_hog() {
    if [ -n "$hog_pid" ]; then kill "$hog_pid" 2>/dev/null || true; wait "$hog_pid" 2>/dev/null || true; fi
    hog_pid=""
  }
  trap 'stop_hog; exit 130' INT TERM
  failed=0
  for ((i = 1; i <= runs; i++)); do
    if [ "$hog" -gt 0 ]; then
      # Bounded even if this script is killed: half an hour at most.
      "${pin[@]}" stress-ng --cpu "$hog" --timeout 1800 --quiet &
      hog_pid=$!
    fi
    started=$(date +%s)
    rc=0
    (cd "$e2e" && "${pin[@]}" node --test "${args[@]}") >"$logs/run-$i.log" 2>&1 || rc=$?
    took=$(($(date +%s) - started))
    stop_hog
    count() { sed -n "s/^# $1 //p" "$logs/run-$i.log" | tail -1; }
    beside=""
    [ "$hog" -gt 0 ] && beside=" beside stress-ng on $hog cores"
    [ "$cores" -gt 0 ] && beside="$beside, all on cores 0-$((cores - 1))"
    echo "run $i: tests $(count tests), pass $(count pass), fail $(count fail), cancelled $(count cancelled), skipped $(count skipped), todo $(count todo); ${took} s${beside}"
    if [ "$rc" != 0 ]; then
      failed=1
      # The failing tests and the suites they are in, as TAP names them.
      grep -E "^\s*not ok " "$logs/run-$i.log" | head -40 || true
    fi
  done
  exit "$failed"
}
main "$@"
