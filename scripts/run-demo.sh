#!/usr/bin/env bash
# Installs what is missing, builds, and runs the server on the bundled demo
# sites: http://localhost:8080/ and https://localhost:8443/ (self-signed).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh"

# The server writes into its working directory (uploads, generated lists,
# copied assets), so it runs on a copy of demo/ that build/ keeps.
work="$here/build/demo"
mkdir -p "$work"
cp -a -u "$here/demo/." "$work/"
if [ ! -f "$work/cert/localhost.crt" ]; then
  mkdir -p "$work/cert"
  openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj /CN=localhost \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$work/cert/localhost.key" -out "$work/cert/localhost.crt" 2>/dev/null
  chmod 600 "$work/cert/localhost.key"
fi
cp "$here/build/ostrivo" "$work/ostrivo"
cd "$work"
echo "Ostrivo on http://localhost:8080/ and https://localhost:8443/ (Ctrl+C stops it)"
exec ./ostrivo
