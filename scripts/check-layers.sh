#!/usr/bin/env bash
# Fails on any include in src/ that runs up the layers: a folder may include
# only itself and the folders listed for it below (src/prelude.hpp, the
# third-party fixes, everyone). The build runs it before compiling, and so
# does the test command; CMakeLists.txt links each folder's library to the
# same folders.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here/src" || exit 1

declare -A allowed=(
  [platform]=""
  [base]="platform"
  [net]="base platform"
  [http]="net base platform"
  [http/h1]="http net base platform"
  [http/h2]="http net base platform"
  [http/h3]="http net base platform"
  [server]="http/h1 http/h2 http/h3 http net base platform"
  [handlers]="http net base platform"
  [site]="handlers http net base platform"
  [pages]="site handlers http net base platform"
  [live]="site handlers http net base platform"
  [upload]="site handlers http net base platform"
  [services]="site handlers http net base platform"
  [acme]="site handlers http net base platform"
  [check]="pages site handlers http net base platform"
  [app]="check acme services upload live pages site handlers server http/h1 http/h2 http/h3 http net base platform"
)

# A folder below a layer's (services/whisper) belongs to that layer.
layer_of() {
  local folder=$1
  while [ -z "${allowed[$folder]+x}" ] && [ "$folder" != "${folder%/*}" ]; do folder=${folder%/*}; done
  echo "$folder"
}

status=0
while IFS= read -r file; do
  folder=$(dirname "$file")
  [ "$folder" = . ] && folder=app  # main.cpp assembles everything
  layer=$(layer_of "$folder")
  if [ -z "${allowed[$layer]+x}" ]; then
    echo "check-layers: $file is in a folder no layer names: add it to scripts/check-layers.sh" >&2
    status=1
    continue
  fi
  while IFS= read -r line; do
    included=${line#*\"}
    included=${included%%\"*}
    target=$(dirname "$included")
    [ "$target" = . ] && continue  # prelude.hpp, generated headers
    target=$(layer_of "$target")
    ok=0
    for may in "$layer" ${allowed[$layer]}; do
      if [ "$target" = "$may" ]; then ok=1; break; fi
    done
    if [ $ok = 0 ]; then
      echo "check-layers: src/$file includes \"$included\": $layer may include only ${allowed[$layer]:-nothing of ours}" >&2
      status=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include[[:space:]]+"' "$file")
done < <(find . -name '*.hpp' -o -name '*.cpp' | sed 's#^\./##' | sort)
exit $status
