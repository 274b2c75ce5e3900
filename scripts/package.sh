#!/usr/bin/env bash
# Builds the Debian package build/ostrivo_<version>_amd64.deb: the server,
# its systemd unit, and the default working directory that the package's
# postinst puts into /var/lib/ostrivo with the system user `ostrivo`.
#
#   scripts/package.sh [CMAKE_CONFIGURE_ARGS...]
#
# The version is the build's version name (by default
# <release>-<commits since the release>-g<commit>; see cmake/BuildStamp.cmake
# and OSTRIVO_VERSION_NAME) in Debian's form (scripts/debian-version.sh); arguments go to the build, for
# instance -DOSTRIVO_VERSION_NAME=1.1. With SOURCE_DATE_EPOCH set, the
# build date is that day.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build"

"$here/scripts/build.sh" --target ostrivo "$@"
# "ostrivo <version> (built <date>)", as the binary itself says.
stamp=$("$build/ostrivo" --version)
version=$(echo "$stamp" | sed -n 's/^ostrivo \([^ ]*\) (built .*$/\1/p')
built=$(echo "$stamp" | sed -n 's/^.*(built \(.*\))$/\1/p')
# 1.0-148-g1328615 is the Debian version 1.0+148.g1328615, which orders by
# the commit count.
version=$("$here/scripts/debian-version.sh" "$version")
arch=$(dpkg --print-architecture)
maintainer=$(git -C "$here" log -1 --format='%an <%ae>' 2>/dev/null || true)
[ -n "$maintainer" ] || maintainer="Ostrivo maintainers <ostrivo@localhost>"

stage="$build/package/ostrivo"
rm -rf "$build/package"
mkdir -p "$stage/DEBIAN" "$stage/usr/bin" "$stage/lib/systemd/system" "$stage/etc/logrotate.d" \
  "$stage/usr/share/ostrivo/site/pub" "$stage/usr/share/doc/ostrivo"

install -m 0755 "$build/ostrivo" "$stage/usr/bin/ostrivo"
strip --remove-section=.comment --remove-section=.note "$stage/usr/bin/ostrivo"
install -m 0644 "$here/deploy/ostrivo.service" "$stage/lib/systemd/system/ostrivo.service"
# The access log's rotation; an administrator's changes to it are kept on upgrades.
install -m 0644 "$here/deploy/logrotate/ostrivo" "$stage/etc/logrotate.d/ostrivo"
echo /etc/logrotate.d/ostrivo > "$stage/DEBIAN/conffiles"
# The default site: the files of deploy/site and the demo's icon and logo.
cp -R "$here/deploy/site/." "$stage/usr/share/ostrivo/site/"
install -m 0644 "$here/demo/pub/favicon.ico" "$here/demo/pub/logo.png" "$stage/usr/share/ostrivo/site/pub/"
find "$stage/usr/share/ostrivo" -type d -exec chmod 0755 {} + -o -type f -exec chmod 0644 {} +
install -m 0644 "$here/README.md" "$stage/usr/share/doc/ostrivo/README.md"
install -m 0644 "$here/deploy/debian/copyright" "$stage/usr/share/doc/ostrivo/copyright"
printf 'ostrivo (%s) unstable; urgency=medium\n\n  * Build %s of %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$built" \
  "$maintainer" "$(date -R)" | gzip -9n > "$stage/usr/share/doc/ostrivo/changelog.Debian.gz"
chmod 0644 "$stage/usr/share/doc/ostrivo/changelog.Debian.gz"
for script in postinst prerm postrm; do
  install -m 0755 "$here/deploy/debian/$script" "$stage/DEBIAN/$script"
done

# Dependencies: the Debian packages of the libraries the binary links.
shlib="$build/package/shlibdeps"
mkdir -p "$shlib/debian"
printf 'Source: ostrivo\n\nPackage: ostrivo\nArchitecture: any\n' > "$shlib/debian/control"
depends=$(cd "$shlib" && dpkg-shlibdeps -O "$stage/usr/bin/ostrivo" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat > "$stage/DEBIAN/control" <<CONTROL
Package: ostrivo
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends, adduser
Recommends: logrotate
Section: httpd
Priority: optional
Description: self-hosted web server for small multilingual sites
 Ostrivo serves several small multilingual web sites from one working
 directory of plain files, with HTTPS and a certificate per host name,
 uploads, a WebSocket push channel and JSON services on MariaDB.
 .
 The package runs it as the service ostrivo.service, as the system user
 ostrivo in /var/lib/ostrivo.
CONTROL

deb="$build/ostrivo_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
