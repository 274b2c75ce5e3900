#!/usr/bin/env bash
# Starts a private MariaDB server for Ostrivo's services, or finds it running:
#
#   scripts/start-mariadb.sh RUNDIR PORT
#
# RUNDIR holds everything of this instance: data/, the socket, the pid file,
# the server log and root-password (mode 0600). The server listens on
# 127.0.0.1:PORT only and runs as the current user. The root password is
# $OSTRIVO_DB_PASSWORD when set, else the one kept in RUNDIR/root-password,
# else a new random one. Creates the databases myauth, quarn and whisper.
# Texts are stored as utf8mb4, so every language of the sites fits. Safe to run again. It never stops a server; it prints, for the caller:
#   OSTRIVO_DB_PORT=...  OSTRIVO_DB_PASSWORD_FILE=...  OSTRIVO_DB_STARTED=1|0
# (STARTED=1 when this call started the server, so the caller may stop it
# with: kill "$(cat RUNDIR/mariadbd.pid)").
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 RUNDIR PORT" >&2
  exit 2
fi
mkdir -p "$1"
run=$(cd "$1" && pwd)
port=$2
data="$run/data"
sock="$run/mysqld.sock"
pidfile="$run/mariadbd.pid"
errlog="$run/mariadbd.log"
pwfile="$run/root-password"
me=$(id -un)
chmod 700 "$run"

for tool in mariadbd mariadb-install-db mariadb mariadb-admin; do
  if ! command -v "$tool" >/dev/null && [ ! -x "/usr/sbin/$tool" ]; then
    echo "start-mariadb: $tool is missing (install mariadb-server: scripts/install-deps.sh)" >&2
    exit 1
  fi
done
PATH="$PATH:/usr/sbin"

umask 077
if [ -n "${OSTRIVO_DB_PASSWORD:-}" ]; then
  printf '%s' "$OSTRIVO_DB_PASSWORD" >"$pwfile"
elif [ ! -s "$pwfile" ]; then
  openssl rand -hex 16 | tr -d '\n' >"$pwfile"
fi
password=$(cat "$pwfile")

# Our own instance, on whatever port.
running() {
  [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null &&
    mariadb-admin --no-defaults --socket="$sock" --user=root --connect-timeout=2 ping >/dev/null 2>&1
}
# Our own instance, listening on the port asked for.
alive() {
  [ "$(cat "$run/port" 2>/dev/null)" = "$port" ] && running
}
# Through the socket as root, with the password or (fresh data) without one.
admin_sql() {
  MYSQL_PWD="$password" mariadb --no-defaults --socket="$sock" --user=root -e "$1" 2>/dev/null ||
    MYSQL_PWD= mariadb --no-defaults --socket="$sock" --user=root -e "$1"
}

started=0
# mariadb-admin ping answers "access denied" too, which still means alive.
if ! alive; then
  # A second server on the same data would fail on its locks, while the
  # first one answered on the socket as if the second had started.
  if running; then
    echo "start-mariadb: the instance in $run runs on port $(cat "$run/port" 2>/dev/null), not $port" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "start-mariadb: port $port is taken by another program" >&2
    exit 1
  fi
  if [ ! -d "$data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$data" --user="$me" \
      --auth-root-authentication-method=normal --skip-test-db >"$run/install.log" 2>&1 || {
      echo "start-mariadb: mariadb-install-db failed, see $run/install.log" >&2
      exit 1
    }
  fi
  echo "$port" >"$run/port"
  setsid mariadbd --no-defaults --datadir="$data" --user="$me" \
    --bind-address=127.0.0.1 --port="$port" --socket="$sock" --pid-file="$pidfile" \
    --log-error="$errlog" --skip-log-bin --innodb-buffer-pool-size=64M \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
    --max-connections=500 </dev/null >/dev/null 2>&1 &
  for _ in $(seq 1 150); do
    alive && break
    sleep 0.2
  done
  if ! alive; then
    echo "start-mariadb: the server did not answer within 30 s, see $errlog" >&2
    exit 1
  fi
  started=1
fi

quoted=${password//\\/\\\\}
quoted=${quoted//\'/\'\'}
admin_sql "
  ALTER USER 'root'@'localhost' IDENTIFIED BY '$quoted';
  CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '$quoted';
  ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$quoted';
  GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
  DROP USER IF EXISTS 'root'@'::1';
  DROP USER IF EXISTS 'root'@'$(hostname)';
  CREATE DATABASE IF NOT EXISTS myauth CHARACTER SET utf8mb4;
  CREATE DATABASE IF NOT EXISTS quarn CHARACTER SET utf8mb4;
  CREATE DATABASE IF NOT EXISTS whisper CHARACTER SET utf8mb4;
  FLUSH PRIVILEGES;" || {
  echo "start-mariadb: cannot set up users and databases (root password changed?)" >&2
  exit 1
}

echo "OSTRIVO_DB_PORT=$port"
echo "OSTRIVO_DB_PASSWORD_FILE=$pwfile"
echo "OSTRIVO_DB_STARTED=$started"
