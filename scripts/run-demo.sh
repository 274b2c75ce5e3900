#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server on the bundled demo
# sites: http://localhost:8080/ and https://localhost:8443/ (self-signed).
# Ctrl+C (or SIGTERM to this script) stops the server and then the private
# MariaDB the script started; one it found running is left running.
#
# For the tests: OSTRIVO_DEMO_PREBUILT=1 runs build/ostrivo as it is (no
# install, no build); OSTRIVO_DEMO_HTTP_PORT and OSTRIVO_DEMO_HTTPS_PORT
# replace the ports 8080 and 8443; OSTRIVO_DEMO_DB_PORT the database's 13306.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
if [ "${OSTRIVO_DEMO_PREBUILT:-0}" != 1 ]; then
  "$here/scripts/install-deps.sh"
  "$here/scripts/build.sh" --target ostrivo
fi

# The server writes into its working directory (uploads, generated lists,
# copied assets), so it runs on a copy of demo/ that build/ keeps.
work="$here/build/demo"
mkdir -p "$work"
# The HTTPS site was once a link to the HTTP one: a copy made then keeps it.
[ ! -L "$work/localhost:8443" ] || rm "$work/localhost:8443"
cp -a -u "$here/demo/." "$work/"
if [ ! -f "$work/cert/localhost.crt" ]; then
  mkdir -p "$work/cert"
  openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/cert/localhost.key" -out "$work/cert/localhost.crt" 2>/dev/null
  chmod 600 "$work/cert/localhost.key"
fi
cp "$here/build/ostrivo" "$work/ostrivo"

# Older dated downloads are pruned by modification time (the two newest of a
# family stay), and a checkout gives every file the same time: give each
# dated download the day its name carries, so the newest versions stay.
for file in "$work"/*/*/files/*-[0-9][0-9][0-9][0-9][0-9][0-9].*; do
  [ -f "$file" ] || continue
  code=$(basename "$file")
  code=${code%.*}
  code=${code##*-}
  touch -d "20${code:0:2}-${code:2:2}-${code:4:2} 12:00" "$file"
done

# A private MariaDB for the services, its data under build/; the demo's
# conf.yaml points at it (and so holds its password: owner-only).
db=$("$here/scripts/start-mariadb.sh" "$here/build/demo-mariadb" "${OSTRIVO_DEMO_DB_PORT:-13306}")
eval "$db"
# Stopped when the script ends, however it ends, if this run started it.
if [ "$OSTRIVO_DB_STARTED" = 1 ]; then
  stop_database() {
    local pid
    pid=$(cat "$here/build/demo-mariadb/mariadbd.pid" 2>/dev/null) || return 0
    kill "$pid" 2>/dev/null || return 0
    while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done
    echo "run-demo: the demo's MariaDB is stopped"
  }
  trap stop_database EXIT
fi
dbpw=$(cat "$OSTRIVO_DB_PASSWORD_FILE")
grep -v -E '^(http|https|db_host|db_port|db_password_[a-z0-9]+):' "$work/conf.yaml" >"$work/conf.yaml.new" || true
{
  echo "http: ${OSTRIVO_DEMO_HTTP_PORT:-8080}"
  echo "https: ${OSTRIVO_DEMO_HTTPS_PORT:-8443}"
  echo "db_host: 127.0.0.1"
  echo "db_port: $OSTRIVO_DB_PORT"
  for key in db_password_myauth db_password_quarn db_password_whisper; do
    echo "$key: \"$dbpw\""
  done
} >>"$work/conf.yaml.new"
chmod 600 "$work/conf.yaml.new"
mv "$work/conf.yaml.new" "$work/conf.yaml"
cd "$work"
echo "Ostrivo on http://localhost:${OSTRIVO_DEMO_HTTP_PORT:-8080}/ and https://localhost:${OSTRIVO_DEMO_HTTPS_PORT:-8443}/ (Ctrl+C stops it)"
# Not exec'd: the database is stopped after the server. Ctrl+C reaches the
# server from the terminal; a SIGTERM or SIGINT sent to this script alone
# is passed on to it.
./ostrivo &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
status=0
while kill -0 "$server" 2>/dev/null; do
  wait "$server" && status=0 || status=$?
done
exit "$status"
