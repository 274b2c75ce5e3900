#!/usr/bin/env bash
# Scaling out, shown on one machine: two instances of build/ostrivo behind
# HAProxy (deploy/haproxy/haproxy.cfg with loopback addresses) and a private
# MariaDB, everything on 127.0.0.1 and bounded in time. Prints the figures
# and exits non-zero on a failure (tests/e2e/scale/scale-out.mjs).
#
# The database: build/scale-mariadb, port $OSTRIVO_SCALE_DB_PORT (13600), or
# the next free one; stopped again if this script started it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/common.sh
. "$here/scripts/common.sh"

[ -x "$here/build/ostrivo" ] || "$here/scripts/build.sh" --target ostrivo
command -v haproxy >/dev/null || { echo "scale-test: haproxy is not installed (scripts/install-deps.sh with OSTRIVO_WITH_TEST_TOOLS=1)" >&2; exit 1; }
e2e="$here/tests/e2e"
ensure_e2e_modules "$e2e"
use_private_mariadb "$here/build/scale-mariadb" "${OSTRIVO_SCALE_DB_PORT:-13600}" scale-test

# The script's own bound: the steady load runs 20 s, the whole well under 2 minutes.
timeout 180 node "$e2e/scale/scale-out.mjs"
