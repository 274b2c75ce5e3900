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

[ -x "$here/build/ostrivo" ] || "$here/scripts/build.sh" --target ostrivo
command -v haproxy >/dev/null || { echo "scale-test: haproxy is not installed (scripts/install-deps.sh with OSTRIVO_WITH_TEST_TOOLS=1)" >&2; exit 1; }
e2e="$here/tests/e2e"
if [ ! -d "$e2e/node_modules" ] || [ "$e2e/package-lock.json" -nt "$e2e/node_modules" ]; then
  (cd "$e2e" && npm ci --no-audit --no-fund)
  touch "$e2e/node_modules"
fi

dbrun="$here/build/scale-mariadb"
port=${OSTRIVO_SCALE_DB_PORT:-13600}
db=""
for _ in 1 2 3 4 5 6 7 8 9 10; do
  if db=$("$here/scripts/start-mariadb.sh" "$dbrun" "$port"); then break; fi
  db=""
  port=$((port + 1))
done
[ -n "$db" ] || { echo "scale-test: no port for the private MariaDB" >&2; exit 1; }
eval "$db"
if [ "$OSTRIVO_DB_STARTED" = 1 ]; then
  trap 'kill "$(cat "$dbrun/mariadbd.pid")" 2>/dev/null || true' EXIT
fi
export OSTRIVO_DB_PORT OSTRIVO_DB_PASSWORD_FILE

# The script's own bound: the steady load runs 20 s, the whole well under 2 minutes.
timeout 180 node "$e2e/scale/scale-out.mjs"
