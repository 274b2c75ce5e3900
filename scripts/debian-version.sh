#!/usr/bin/env bash
# The Debian version of a build's version name:
#
#   scripts/debian-version.sh 1.0-148-g1328615        -> 1.0+148.g1328615
#   scripts/debian-version.sh 1.0-148-g1328615-dirty  -> 1.0+148.g1328615.dirty
#   scripts/debian-version.sh 2.0~rc1                 -> 2.0~rc1
#
# Builds of one release order by their commit count (dpkg compares the
# count as a number), and every one of them after the release itself.
# Names that do not start with a digit get "0~" in front (Debian versions
# start with one); "_" becomes ".".
set -euo pipefail
name=${1:?usage: debian-version.sh VERSION_NAME}
if [[ $name =~ ^([0-9][^-]*)-([0-9]+)-g([0-9a-f]+)(-dirty)?$ ]]; then
  version="${BASH_REMATCH[1]}+${BASH_REMATCH[2]}.g${BASH_REMATCH[3]}"
  [ -z "${BASH_REMATCH[4]}" ] || version="$version.dirty"
else
  case "$name" in
    [0-9]*) version=$name ;;
    *) version="0~$name" ;;
  esac
fi
echo "${version//_/.}"
