#!/usr/bin/env bash
# Checks h3-client against Caddy and against an independent client: Caddy
# serves h3 on loopback, and for each file h3-client's fetch and ngtcp2's
# gtlsclient (package ngtcp2-client) must both get the status and the exact
# bytes; a certificate not signed by the given CA must fail unless
# --insecure; load mode must finish its -n count with every answer a 200;
# serve mode must answer many requests at once, stream, cancel and send
# bodies whole; initial-flood must send its count.
#
#   tools/h3-client/check-against-caddy.sh [path/to/h3-client]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
CLIENT=${1:-$repo/build/tools/h3-client/h3-client}
bench_name=check-against-caddy
# shellcheck source=../../bench/common.sh
. "$repo/bench/common.sh"
for t in caddy gtlsclient openssl base64 cmp jq node sha256sum; do command -v "$t" >/dev/null || die "missing $t (OSTRIVO_WITH_TEST_TOOLS=1 scripts/install-deps.sh)"; done
[ -x "$CLIENT" ] || die "no client at $CLIENT (bash scripts/build.sh)"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/h3-client-check.XXXXXX")
caddy_pid=""
upstream_pid=""
cleanup() { stop_pid "$caddy_pid" TERM; stop_pid "$upstream_pid" TERM; rm -rf "$tmp"; }
trap cleanup EXIT
mkdir -p "$tmp/root/sub" "$tmp/caddy" "$tmp/logs" "$tmp/gtls"
for n in cert other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
    -addext subjectAltName=DNS:localhost -keyout "$tmp/$n.key" -out "$tmp/$n.crt" 2>/dev/null
done
head -c 4096 /dev/urandom >"$tmp/root/file4k.bin"
# Larger than the client's 1 MiB stream window: the window must reopen.
head -c 3000000 /dev/urandom >"$tmp/root/sub/big.bin"
printf 'empty-free text\n' >"$tmp/root/index.html"
port=$(free_port)
sed -e "s|@PREFIX@|$tmp/caddy|g" -e "s|@PORT@|$port|g" -e "s|@ROOT@|$tmp/root|g" \
  -e "s|@CERT@|$tmp/cert.crt|g" -e "s|@KEY@|$tmp/cert.key|g" "$repo/bench/caddy-h3.Caddyfile.in" >"$tmp/caddy/Caddyfile"
HOME=$tmp/caddy XDG_DATA_HOME=$tmp/caddy/data XDG_CONFIG_HOME=$tmp/caddy/config \
  caddy run --config "$tmp/caddy/Caddyfile" --adapter caddyfile >"$tmp/logs/caddy.out" 2>&1 &
caddy_pid=$!
wait_listen "$port" "$caddy_pid" caddy
base=https://localhost:$port
opts=(--ca "$tmp/cert.crt" --connect 127.0.0.1)
for ((i = 0; i < 50; i++)); do
  "$CLIENT" fetch "${opts[@]}" --timeout 2 "$base/index.html" >/dev/null 2>&1 && break
  sleep 0.1
done

failures=0
check() {  # <what> <condition result>
  if [ "$2" = 0 ]; then echo "ok   $1"; else echo "FAIL $1"; failures=$((failures + 1)); fi
}
field() { sed -n "s/.*\"$1\":\\([0-9]*\\).*/\\1/p"; }

# One connection, all files on it; then gtlsclient for each.
"$CLIENT" fetch "${opts[@]}" --body "$base/file4k.bin" "$base/sub/big.bin" "$base/index.html" "$base/missing" >"$tmp/ours.json"
for case in "file4k.bin 200" "sub/big.bin 200" "index.html 200" "missing 404"; do
  read -r path want <<<"$case"
  line=$(grep -F "\"url\":\"$base/$path\"" "$tmp/ours.json")
  status=$(field status <<<"$line")
  check "h3-client $path: status $want (got $status)" "$([ "$status" = "$want" ]; echo $?)"
  rm -rf "$tmp/gtls" && mkdir -p "$tmp/gtls"
  timeout 30 gtlsclient --quiet --exit-on-all-streams-close --download="$tmp/gtls" --no-http-dump \
    127.0.0.1 "$port" "$base/$path" >"$tmp/logs/gtls-${path//\//_}.txt" 2>&1 || true
  if [ "$want" = 200 ]; then
    sed -n 's/.*"body_base64":"\([^"]*\)".*/\1/p' <<<"$line" | base64 -d >"$tmp/ours.body"
    check "h3-client $path: the file's bytes" "$(cmp -s "$tmp/ours.body" "$tmp/root/$path"; echo $?)"
    check "gtlsclient $path: the same bytes" "$(cmp -s "$tmp/gtls/$(basename "$path")" "$tmp/ours.body"; echo $?)"
    length=$(field body_length <<<"$line")
    check "h3-client $path: body_length $(stat -c %s "$tmp/root/$path") (got $length)" \
      "$([ "$length" = "$(stat -c %s "$tmp/root/$path")" ]; echo $?)"
  fi
done
grep -q '"connection":"QUIC 0x1, ALPN h3"' "$tmp/ours.json"
check "h3-client: QUIC v1 and ALPN h3" $?

# A request with a body goes out whole and gets the file server's answer.
"$CLIENT" fetch "${opts[@]}" --method POST --data "$(head -c 100000 /dev/zero | tr '\0' x)" "$base/index.html" >"$tmp/post.json" || true
status=$(field status <"$tmp/post.json")
check "POST with a 100 kB body: an answer (got ${status:-none}: $(head -c 200 "$tmp/post.json"))" \
  "$([ -n "$status" ] && [ "$status" -ge 200 ]; echo $?)"

# The certificate check: a CA that did not sign the server's certificate.
set +e
"$CLIENT" fetch --ca "$tmp/other.crt" --connect 127.0.0.1 "$base/index.html" >"$tmp/wrong-ca.json"
rc=$?
set -e
check "another CA: exit 1 (got $rc)" "$([ "$rc" = 1 ]; echo $?)"
check "another CA: a TLS error, no status" "$(grep -q '"error":"TLS handshake failed' "$tmp/wrong-ca.json"; echo $?)"
"$CLIENT" fetch --insecure --connect 127.0.0.1 "$base/index.html" >"$tmp/insecure.json"
check "--insecure: 200" "$([ "$(field status <"$tmp/insecure.json")" = 200 ]; echo $?)"

# Load: an exact count over several connections and threads.
"$CLIENT" load "${opts[@]}" -c 4 -m 8 -t 2 -n 2000 --json "$base/file4k.bin" "$base/index.html" >"$tmp/load.json"
check "load -n 2000: 2000 done" "$([ "$(field done <"$tmp/load.json")" = 2000 ]; echo $?)"
check "load -n 2000: 2000 answered 200" "$(grep -q '"status":{"200":2000}' "$tmp/load.json"; echo $?)"

# Serve mode: many requests at once on one connection, a streamed answer,
# a cancelled one, a bad URL and a bad line, and bodies (from a file, and
# kept open) that reach an upstream whole: Caddy proxies a second site to a
# small node server that answers with the body's length and digest.
upstream_port=$(free_port "$port")
proxy_port=$(free_port "$port" "$upstream_port")
node -e '
  const http = require("node:http"), crypto = require("node:crypto");
  http.createServer((req, res) => {
    const h = crypto.createHash("sha256"); let n = 0;
    req.on("data", (c) => { h.update(c); n += c.length; });
    req.on("end", () => res.end(JSON.stringify({ length: n, sha256: h.digest("hex") })));
  }).listen(Number(process.argv[1]), "127.0.0.1");
' "$upstream_port" &
upstream_pid=$!
printf '\nhttps://localhost:%s {\n\tbind 127.0.0.1\n\ttls %s %s\n\treverse_proxy 127.0.0.1:%s\n}\n' \
  "$proxy_port" "$tmp/cert.crt" "$tmp/cert.key" "$upstream_port" >>"$tmp/caddy/Caddyfile"
stop_pid "$caddy_pid" TERM
HOME=$tmp/caddy XDG_DATA_HOME=$tmp/caddy/data XDG_CONFIG_HOME=$tmp/caddy/config \
  caddy run --config "$tmp/caddy/Caddyfile" --adapter caddyfile >"$tmp/logs/caddy2.out" 2>&1 &
caddy_pid=$!
wait_listen "$proxy_port" "$caddy_pid" caddy
wait_listen "$upstream_port" "$upstream_pid" upstream
proxy=https://localhost:$proxy_port
for ((i = 0; i < 50; i++)); do
  "$CLIENT" fetch "${opts[@]}" --timeout 2 "$proxy/" >/dev/null 2>&1 && break
  sleep 0.1
done
head -c 20000000 /dev/urandom >"$tmp/upload.bin"
{
  for ((i = 0; i < 100; i++)); do printf '{"id":%d,"url":"%s/file4k.bin"}\n' "$i" "$base"; done
  printf '{"id":"stream","url":"%s/sub/big.bin","stream":true}\n' "$base"
  # With a length: Caddy 2.6 passes an h3 body without one on as empty.
  printf '{"id":"file","url":"%s/up","method":"POST","headers":[["content-length","20000000"]],"body_file":"%s"}\n' \
    "$proxy" "$tmp/upload.bin"
  printf '{"id":"open","url":"%s/up","method":"POST","headers":[["content-length","6"]],"body":"%s","body_open":true}\n' \
    "$proxy" "$(printf abc | base64)"
  printf '{"id":"open","write":"%s"}\n' "$(printf def | base64)"
  printf '{"id":"open","end":true}\n'
  printf '{"id":"cancelled","url":"%s/sub/big.bin","stream":true}\n{"id":"cancelled","cancel":true}\n' "$base"
  printf '{"id":"nohost","url":"http://localhost/"}\n'
  printf 'not json\n'
} | timeout 60 "$CLIENT" serve "${opts[@]}" >"$tmp/serve.jsonl" && rc=0 || rc=$?
check "serve: exit 0 at the end of its input (got $rc)" "$rc"
ended() { jq -c "select(.id == $1 and .end)" "$tmp/serve.jsonl"; }
n200=$(jq -s '[.[] | select((.id | type) == "number" and .status == 200 and .body_length == 4096)] | length' "$tmp/serve.jsonl")
check "serve: 100 requests at once, 100 answers of 4096 bytes (got $n200)" "$([ "$n200" = 100 ]; echo $?)"
jq -r 'select(.id == 7) | .body' "$tmp/serve.jsonl" | base64 -d | cmp -s - "$tmp/root/file4k.bin" && rc=0 || rc=1
check "serve: an answer's bytes" "$rc"
jq -r 'select(.id == "stream" and .data) | .data' "$tmp/serve.jsonl" | base64 -d | cmp -s - "$tmp/root/sub/big.bin" && rc=0 || rc=1
check "serve: a streamed answer's pieces make the file" "$rc"
first=$(jq -c -n 'first(inputs | select(.id == "stream"))' "$tmp/serve.jsonl")
check "serve: a streamed answer's head comes first" "$(jq -e '.status == 200 and (.end | not) and (.data | not)' <<<"$first" >/dev/null; echo $?)"
want=$(sha256sum "$tmp/upload.bin" | cut -d' ' -f1)
got=$(ended '"file"' | jq -r '.body | @base64d | fromjson | "\(.length) \(.sha256)"')
check "serve: a 20 MB body from a file arrives whole (got $got)" "$([ "$got" = "20000000 $want" ]; echo $?)"
got=$(ended '"open"' | jq -r '.body | @base64d | fromjson | "\(.length) \(.sha256)"')
check "serve: an open body and its later pieces (got $got)" \
  "$([ "$got" = "6 $(printf abcdef | sha256sum | cut -d' ' -f1)" ]; echo $?)"
check "serve: a cancelled request fails as cancelled" "$(ended '"cancelled"' | jq -e '.error == "cancelled"' >/dev/null; echo $?)"
check "serve: not an https URL" "$(ended '"nohost"' | jq -e '.status == 0 and .error == "not an https URL"' >/dev/null; echo $?)"
check "serve: a line that is no request is refused" \
  "$(jq -e -s 'any(.[]; .id == null and (.error | startswith("not a JSON object")))' "$tmp/serve.jsonl" >/dev/null; echo $?)"

# initial-flood: the count it was given, and Caddy still answers a new client.
"$CLIENT" initial-flood --connect 127.0.0.1 -n 500 -D 20 "$base/" >"$tmp/flood.json" || true
check "initial-flood -n 500: 500 sent ($(cat "$tmp/flood.json"))" "$(jq -e -s 'last | .initials == 500' "$tmp/flood.json" >/dev/null; echo $?)"
"$CLIENT" fetch "${opts[@]}" "$base/index.html" >"$tmp/after-flood.json" || true
check "after the flood: a new connection is answered" "$([ "$(field status <"$tmp/after-flood.json")" = 200 ]; echo $?)"

[ "$failures" = 0 ] && echo "all checks passed" || { echo "$failures checks failed"; exit 1; }
