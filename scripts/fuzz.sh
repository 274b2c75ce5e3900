#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs one or all of them.
#
#   scripts/fuzz.sh [TARGET|all] [SECONDS]
#
# TARGET is a file name of fuzz/ without .cpp (request, multipart, form,
# drell, download_list, jwt, settings, json_text, http2,
# request_head_differential, tls_engine); SECONDS is the run time of
# each target (default 20). Inputs that found new coverage are kept in
# build-fuzz/corpus/<target>/ (the seeds in fuzz/corpus/<target>/ are only
# read); a crashing input is written to build-fuzz/artifacts/<target>/ and the
# script exits non-zero. Extra libFuzzer flags can be given in FUZZ_ARGS.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
target=${1:-all}
seconds=${2:-20}
build="$here/build-fuzz"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_ASM_COMPILER=clang \
    -DOSTRIVO_FUZZ=ON -DOSTRIVO_TESTS=OFF >/dev/null
fi

targets=()
if [ "$target" = all ]; then
  for f in "$here"/fuzz/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
  cmake --build "$build" --target fuzz_all -j"$(nproc)"
else
  [ -f "$here/fuzz/$target.cpp" ] || { echo "fuzz: no target $target in fuzz/" >&2; exit 2; }
  targets=("$target")
  cmake --build "$build" --target "fuzz_$target" -j"$(nproc)"
fi

# Any sanitizer report ends the run with an error and a stack trace.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}

failed=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  artifacts="$build/artifacts/$t"
  mkdir -p "$work" "$artifacts" "$here/fuzz/corpus/$t"
  log="$build/fuzz-$t.log"
  echo "fuzz: $t for ${seconds}s"
  # -close_fd_mask=1: the server's log lines (standard output) are dropped;
  # libFuzzer reports on standard error.
  # shellcheck disable=SC2086
  if "$build/fuzz_$t" "$work" "$here/fuzz/corpus/$t" -max_total_time="$seconds" -timeout=25 \
      -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$artifacts/" ${FUZZ_ARGS:-} >"$log" 2>&1; then
    grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$log" | tail -2 | sed "s/^/fuzz: $t: /"
  else
    echo "fuzz: $t FAILED; the report ends with:" >&2
    tail -40 "$log" >&2
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $build/artifacts/)" >&2
  exit 1
fi
