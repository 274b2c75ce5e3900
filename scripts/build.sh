#!/usr/bin/env bash
# Configures and builds build/ostrivo (and the unit tests).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$here" -B "$here/build" -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$here/build" -j"$(nproc)"
