#!/usr/bin/env bash
# Builds the Debian package and tries it on this machine: lintian finds no
# error, the unit verifies, and after `dpkg -i` the installed binary answers
# --version and checks the installed working directory; then the package is
# removed and purged again. Needs root or sudo for dpkg; without either it
# says so and skips the install.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

deb=$("$here/scripts/package.sh" | tail -n 1)
echo "package-test: built $deb"

# lintian exits non-zero on errors only; warnings are shown.
lintian --fail-on error --tag-display-limit 0 "$deb"
echo "package-test: lintian found no error"

# CI may allow sudo for dpkg and apt-get alone: ask for exactly that.
sudo=""
if [ "$(id -u)" != 0 ]; then
  if sudo -n dpkg --version >/dev/null 2>&1; then
    sudo=sudo
  else
    echo "package-test: SKIPPED the install: neither root nor sudo for dpkg without a password"
    exit 0
  fi
fi
if dpkg-query -W -f='${Status}' ostrivo 2>/dev/null | grep -q "install ok installed"; then
  echo "package-test: ostrivo is installed on this machine already; not touching it" >&2
  exit 1
fi

cleanup() { $sudo dpkg --purge ostrivo >/dev/null 2>&1 || true; }
trap cleanup EXIT
$sudo dpkg -i "$deb"

systemd-analyze verify /lib/systemd/system/ostrivo.service
echo "package-test: systemd-analyze accepts the unit"

/usr/bin/ostrivo --version
# The installed working directory, checked as the service's user where we
# may switch to it (root), else as ourselves: the default files are readable.
if [ "$(id -u)" = 0 ]; then
  runuser -u ostrivo -- /usr/bin/ostrivo --check /var/lib/ostrivo
else
  /usr/bin/ostrivo --check /var/lib/ostrivo
fi
[ "$(stat -c %U /var/lib/ostrivo/conf.yaml)" = ostrivo ]

$sudo dpkg -r ostrivo
[ ! -e /usr/bin/ostrivo ] || { echo "package-test: /usr/bin/ostrivo left after dpkg -r" >&2; exit 1; }
$sudo dpkg --purge ostrivo
! getent passwd ostrivo >/dev/null || { echo "package-test: user ostrivo left after purge" >&2; exit 1; }
trap - EXIT
echo "package-test: installed, checked, removed"
