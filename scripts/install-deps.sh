#!/usr/bin/env bash
# Installs what building, running and testing Ostrivo needs on Debian 12.
# Safe to run again: it installs only what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libboost-system-dev libboost-dev libssl-dev
  libctemplate-dev nlohmann-json3-dev libyaml-cpp-dev
  libmariadb-dev mariadb-server libargon2-dev
  zlib1g-dev libbrotli-dev libnghttp2-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev
  libgtest-dev googletest
)
# A machine that already has Node.js (for instance from NodeSource) keeps it:
# Debian's npm package would conflict with the npm bundled there.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
if [ "${OSTRIVO_WITH_TEST_TOOLS:-0}" = 1 ]; then
  packages+=(chromium nginx-light h2o nghttp2-client wrk procps strace slowhttptest)
  # A CPU hog beside the parallel end-to-end runs (README, "Tests").
  packages+=(stress-ng)
  # The fuzz targets (scripts/fuzz.sh): clang with libFuzzer and the
  # sanitizer runtimes.
  packages+=(clang libfuzzer-14-dev libclang-rt-14-dev)
  # The package check (scripts/package.sh, lintian, systemd-analyze), the
  # service manager's notify socket in the tests (python3) and the
  # scale-out test behind HAProxy.
  packages+=(dpkg-dev lintian systemd python3 haproxy)
  # The ACME tests' certificate authority and its DNS server.
  packages+=(pebble)
  # HTTP/3: Caddy as the peer that serves h3 (bench/h3), and ngtcp2's own
  # client as an independent check (the QUIC libraries are the server's,
  # above).
  packages+=(caddy ngtcp2-client)
  # The access log is read by goaccess in the tests (its VCOMBINED format),
  # and setpriv starts the server as an unprivileged user (util-linux).
  packages+=(goaccess util-linux)
  # The HTTP/3 browser suite: Firefox ESR, and certutil for its test CA.
  packages+=(firefox-esr libnss3-tools)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Browser libraries compiled into the binary, pinned by the lock file.
if [ ! -d "$here/web/node_modules" ] || [ "$here/web/package-lock.json" -nt "$here/web/node_modules" ]; then
  (cd "$here/web" && npm ci --no-audit --no-fund)
  touch "$here/web/node_modules"
fi
