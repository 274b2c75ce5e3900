#!/usr/bin/env bash
# Configures and builds build/ostrivo and the unit tests.
#
#   scripts/build.sh [--target NAME]... [CMAKE_CONFIGURE_ARGS...]
#
# --target (repeatable) builds only the targets named, for instance
# `--target ostrivo` for the server alone; without it everything is built.
# Every other argument goes to the CMake configure step, for instance
# -DOSTRIVO_VERSION_NAME=1.1.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

targets=()
configure=()
while [ $# -gt 0 ]; do
  case "$1" in
    --target)
      [ $# -ge 2 ] || { echo "build: --target needs a name" >&2; exit 2; }
      targets+=(--target "$2")
      shift 2
      ;;
    --target=*)
      targets+=(--target "${1#--target=}")
      shift
      ;;
    *)
      configure+=("$1")
      shift
      ;;
  esac
done

# Ninja keeps the cores busier than make does (on two cores the full build
# takes a quarter less time). A build directory made earlier keeps the
# generator it was made with.
if command -v ninja >/dev/null 2>&1; then export CMAKE_GENERATOR=${CMAKE_GENERATOR:-Ninja}; fi
# The end-to-end suites speak HTTP/3 through tools/h3-client: asked for by
# name, since a build directory configured before it was built by default
# keeps the old choice in its cache.
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release -DOSTRIVO_H3_CLIENT=ON "${configure[@]}" >/dev/null
cmake --build "$here/build" -j"$(nproc)" "${targets[@]}"
