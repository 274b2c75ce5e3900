# Shell functions that the test scripts share; sourced, not run.

# Installs the end-to-end suites' npm modules from the lock file when they
# are missing or older than it.
ensure_e2e_modules() {
  local e2e=$1
  if [ ! -d "$e2e/node_modules" ] || [ "$e2e/package-lock.json" -nt "$e2e/node_modules" ]; then
    (cd "$e2e" && npm ci --no-audit --no-fund)
    touch "$e2e/node_modules"
  fi
}

# Starts (or finds) a private MariaDB in RUNDIR on PORT, or on one of the next
# nine ports when a port is held by some other program (another checkout's
# instance, say), and exports OSTRIVO_DB_PORT and OSTRIVO_DB_PASSWORD_FILE.
# An instance that this call started is stopped when the script exits.
use_private_mariadb() {  # RUNDIR PORT WHO
  local run=$1 port=$2 who=$3 db="" _
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    if db=$("$(dirname "${BASH_SOURCE[0]}")/start-mariadb.sh" "$run" "$port"); then break; fi
    db=""
    port=$((port + 1))
  done
  [ -n "$db" ] || { echo "$who: no port for the private MariaDB" >&2; exit 1; }
  eval "$db"
  if [ "$OSTRIVO_DB_STARTED" = 1 ]; then
    private_mariadb_run=$run
    trap 'kill "$(cat "$private_mariadb_run/mariadbd.pid")" 2>/dev/null || true' EXIT
  fi
  export OSTRIVO_DB_PORT OSTRIVO_DB_PASSWORD_FILE
}
