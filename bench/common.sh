# shellcheck shell=bash disable=SC2154,SC2034
# Helpers shared by the benches (sourced, not run). The sourcing script sets
# bench_name (for messages), here (the bench/ directory), tmp (its temporary
# directory, with logs/ in it), THREADS and CONNECTIONS (the load
# generator's settings), then calls choose_cpus.

die() { echo "$bench_name: $*" >&2; exit 1; }

# Wait (bounded) for a pid to go away; true if it did.
wait_gone() {
  local pid=$1 tries=$2 i
  for ((i = 0; i < tries; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# stop_pid <pid> <signal>: the signal, ~5 s to go, then SIGKILL; reaps it
# when it is our child.
stop_pid() {
  local pid=$1 signal=$2
  [ -n "$pid" ] || return 0
  kill -"$signal" "$pid" 2>/dev/null || true
  wait_gone "$pid" 50 || kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

port_in_use() {
  ss -Htln "sport = :$1" 2>/dev/null | grep -q . && return 0
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A port nobody listens on, not in the list given.
free_port() {
  local p i t taken
  for ((i = 0; i < 200; i++)); do
    # Below the ephemeral range (32768 and up), where the clients' own
    # ports come from: many clients' closed connections would hold them.
    p=$((20000 + RANDOM % 12000))
    taken=0
    for t in "$@"; do [ "$p" = "$t" ] && taken=1; done
    [ $taken = 0 ] && ! port_in_use "$p" && { echo "$p"; return 0; }
  done
  die "no free port found"
}

# Wait (bounded, ~10 s) until 127.0.0.1:port accepts a connection.
wait_listen() {
  local port=$1 pid=$2 name=$3 i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pid" 2>/dev/null || die "$name exited during start (see logs in $tmp/logs; BENCH_KEEP=1 keeps them)"
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  die "$name does not listen on port $port after 10 s"
}

# Direct children of a pid.
children_of() {
  local f="/proc/$1/task/$1/children"
  if [ -r "$f" ]; then
    cat "$f"
  else
    pgrep -P "$1" || true
  fi
}

# A process and its direct children (nginx's master and workers).
tree_pids() {
  # shellcheck disable=SC2046 # one pid a word
  echo "$1" $(children_of "$1")
}

# CPU time (user + system, clock ticks) of a process plus its direct children.
cpu_ticks_tree() {
  local total=0 p
  for p in $(tree_pids "$1"); do
    total=$((total + $(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{ print $12 + $13; found = 1 } END { if (!found) print 0 }')))
  done
  echo "$total"
}

# ---------------------------------------------------------------- CPUs
# On a machine of PIN_MIN_CPUS or more, every server runs on the same two
# CPUs with two threads or workers, and the load generator on four others:
# a rate then measures the server, not a client that takes CPU from it, and
# no server gets more cores than another. The CPUs come from this process's
# affinity mask, so `taskset -c LIST bench/...` chooses them; BENCH_PIN=0
# runs unpinned.
PIN_MIN_CPUS=6
SERVER_CPUS=""       # "a,b" when pinned
CLIENT_CPUS=""
ON_SERVER_CPUS=()    # command prefix: taskset -c SERVER_CPUS, or nothing
ON_CLIENT_CPUS=()
NGINX_WORKERS=auto   # nginx's worker_processes
OURS_SETTINGS=""     # lines added to ostrivo's conf.yaml
PIN_LINE=""

# The CPUs this process may run on, one a line (from Cpus_allowed_list:
# ranges and single numbers separated by commas).
allowed_cpus() {
  awk '/^Cpus_allowed_list:/ {
    n = split($2, part, ",")
    for (i = 1; i <= n; i++)
      if (split(part[i], r, "-") == 2) { for (c = r[1] + 0; c <= r[2] + 0; c++) print c } else print part[i]
  }' "/proc/$$/status"
}

# choose_cpus: sets the variables above and, when pinned, THREADS to the
# load generator's CPU count; PIN_LINE says what it chose, for the report.
choose_cpus() {
  local cpus n why
  mapfile -t cpus < <(allowed_cpus)
  n=${#cpus[@]}
  if [ "${BENCH_PIN:-1}" = 0 ] || [ "$n" -lt "$PIN_MIN_CPUS" ]; then
    if [ "${BENCH_PIN:-1}" = 0 ]; then why="BENCH_PIN=0"; else why="$n CPUs, pinning needs $PIN_MIN_CPUS"; fi
    PIN_LINE="CPUs: not pinned ($why): the servers and the load generator share every CPU, each server with its default threads or workers"
    return 0
  fi
  # The highest two for the servers, the four below them for the load
  # generator: CPU 0 takes more of the machine's own work (interrupts,
  # timers), and the rest stay free for this script, strace and the rest of
  # the machine.
  SERVER_CPUS="${cpus[n - 2]},${cpus[n - 1]}"
  CLIENT_CPUS=$(IFS=,; echo "${cpus[*]:n-6:4}")
  ON_SERVER_CPUS=(taskset -c "$SERVER_CPUS")
  ON_CLIENT_CPUS=(taskset -c "$CLIENT_CPUS")
  NGINX_WORKERS=2
  OURS_SETTINGS="net_threads: 2"
  THREADS=4
  PIN_LINE="CPUs: pinned; every server on CPUs $SERVER_CPUS (ostrivo net_threads 2, nginx 2 workers, h2o 2 threads), the load generator on CPUs $CLIENT_CPUS"
}

# ours_conf <working directory> <conf.yaml lines...>: writes ostrivo's
# conf.yaml, with the thread count when pinned.
ours_conf() {
  local dir=$1
  shift
  { printf '%s\n' "$@"; [ -z "$OURS_SETTINGS" ] || printf '%s\n' "$OURS_SETTINGS"; } >"$dir/conf.yaml"
}

# run_wrk <url> <seconds> <output> [wrk options...]: prints requests/s and
# keeps the whole output.
run_wrk() {
  local url=$1 secs=$2 out=$3 rps
  shift 3
  timeout $((secs + 60)) "${ON_CLIENT_CPUS[@]}" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${secs}s" --latency "$@" "$url" >"$out" 2>&1 ||
    die "wrk failed: $(tail -n 3 "$out")"
  rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
  [ -n "$rps" ] || die "no Requests/sec in wrk output: $(tail -n 3 "$out")"
  if grep -qE 'Non-2xx|Socket errors' "$out"; then
    echo "  warning: $(grep -E 'Non-2xx|Socket errors' "$out" | tr -s ' ')" >&2
  fi
  echo "$rps"
}

# ---------------------------------------------------------------- h2o
H2O=${H2O_BIN:-/usr/bin/h2o}
h2o_pid=""
h2o_children=()

# h2o_available: true when the binary is there; otherwise says once that
# h2o is left out.
h2o_available() {
  [ -x "$H2O" ] && return 0
  echo "h2o: no binary at $H2O, left out of this run (apt-get install h2o, or set H2O_BIN)"
  return 1
}

# start_h2o <document root> <prefix> <port> [<template> <cert> <key>]: h2o
# from bench/h2o.conf.in (or the template given, with a certificate pair),
# in the foreground, its logs in <prefix>/logs; sets h2o_pid. A template's
# @TLS_PORT@ is H2O_TLS_PORT.
start_h2o() {
  local root=$1 prefix=$2 port=$3 template=${4:-$here/h2o.conf.in} cert=${5:-} key=${6:-} user_line=""
  mkdir -p "$prefix/logs"
  # As root h2o would switch to "nobody", who may not read the fixture.
  [ "$(id -u)" = 0 ] && user_line="user: $(id -un)"
  sed -e "s|@USER_LINE@|$user_line|" -e "s|@PREFIX@|$prefix|g" -e "s|@PORT@|$port|g" -e "s|@ROOT@|$root|g" \
    -e "s|@CERT@|$cert|g" -e "s|@KEY@|$key|g" -e "s|@TLS_PORT@|${H2O_TLS_PORT:-}|g" "$template" >"$prefix/h2o.conf"
  "${ON_SERVER_CPUS[@]}" "$H2O" -c "$prefix/h2o.conf" >"$tmp/logs/h2o.out" 2>&1 &
  h2o_pid=$!
  wait_listen "$port" "$h2o_pid" h2o
  read -r -a h2o_children <<<"$(children_of "$h2o_pid" | tr '\n' ' ')"
}

# stop_h2o: SIGTERM finishes the requests under way; then its helper
# processes, should any outlive it.
stop_h2o() {
  local c
  [ -n "$h2o_pid" ] || return 0
  stop_pid "$h2o_pid" TERM
  for c in "${h2o_children[@]}"; do
    wait_gone "$c" 20 || kill -KILL "$c" 2>/dev/null || true
  done
  h2o_pid=""
}

# ---------------------------------------------------------------- figures
# median <numbers...>: the middle one (the mean of the two middle ones for
# an even count).
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print 0; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# Per-round figures: rates[<key> <who>] and cpu_us[<key> <who>] hold one
# value per measured run, separated by spaces.
declare -A rates cpu_us

# measure_round <key> <who> <url> <root pid> [wrk options...]: a warm-up
# run, then a measured run; records its requests/s and the server's CPU
# time per request (user + system of the process and its children).
measure_round() {
  local key=$1 who=$2 url=$3 pid=$4 round out n t0 t1 rps
  shift 4
  round=$(($(wc -w <<<"${rates[$key $who]:-}") + 1))
  out=$tmp/logs/wrk-${key// /_}-$who-$round.txt
  run_wrk "$url" "$SECONDS_WARM" "$out.warm" "$@" >/dev/null
  t0=$(cpu_ticks_tree "$pid")
  rps=$(run_wrk "$url" "$SECONDS_RUN" "$out" "$@")
  t1=$(cpu_ticks_tree "$pid")
  n=$(awk '/ requests in / { print $1 }' "$out")
  rates[$key $who]+=" $rps"
  cpu_us[$key $who]+=" $(awk -v t=$((t1 - t0)) -v n="$n" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", (n > 0 ? t * 1e6 / hz / n : 0) }')"
  printf '  %-20s round %-3d %-7s %12.0f req/s %8.1f us CPU/request\n' "$key" "$round" "$who" "$rps" "${cpu_us[$key $who]##* }"
}

# report_line <key> <who...>: median requests/s and CPU per request of each
# server (best rate beside it), then the ratios of the first to the others.
report_line() {
  local key=$1 first=$2 who r c
  shift
  # shellcheck disable=SC2086 # the per-round lists are split into words
  for who in "$@"; do
    r=$(median ${rates[$key $who]})
    c=$(median ${cpu_us[$key $who]})
    printf '%-20s %-7s %12.0f %12.0f %10.1f\n' "$key" "$who" "$r" "$(printf '%s\n' ${rates[$key $who]} | sort -g | tail -n 1)" "$c"
  done
  for who in "${@:2}"; do
    # shellcheck disable=SC2086
    awk -v a="$(median ${rates[$key $first]})" -v b="$(median ${rates[$key $who]})" \
      -v ca="$(median ${cpu_us[$key $first]})" -v cb="$(median ${cpu_us[$key $who]})" -v n="$first/$who" \
      'BEGIN { printf "%-20s %-15s requests/s %.2f   CPU/request %.2f\n", "", n, (b > 0 ? a / b : 0), (cb > 0 ? ca / cb : 0) }'
  done
}
report_header() {
  printf '%-20s %-7s %12s %12s %10s\n' "" server "median req/s" "best req/s" "CPU us/req"
}

# syscalls_per_request <url> <requests> <label> <pid...>: all system calls
# of the processes (every thread) per request while h2load makes exactly
# that many keep-alive requests; strace is detached again before it returns.
syscalls_per_request() {
  local url=$1 n=$2 label=$3 out spid i pids=()
  shift 3
  out=$tmp/logs/strace-$label.txt
  for i in "$@"; do pids+=(-p "$i"); done
  strace -f -c -o "$out" "${pids[@]}" 2>"$out.attach" &
  spid=$!
  # strace says "Process N attached" for each process it follows.
  for ((i = 0; i < 100; i++)); do
    [ "$(grep -c 'attached' "$out.attach")" -ge $# ] && break
    sleep 0.1
  done
  timeout 300 "${ON_CLIENT_CPUS[@]}" h2load -n "$n" -c "$CONNECTIONS" -t "$THREADS" --h1 "$url" >"$tmp/logs/h2load-$label.txt" 2>&1 || true
  stop_pid "$spid" INT
  grep -q "requests: $n total, $n started, $n done, $n succeeded" "$tmp/logs/h2load-$label.txt" ||
    die "h2load against $url did not get $n answers: $(grep '^requests:' "$tmp/logs/h2load-$label.txt")"
  awk -v n="$n" '$NF == "total" { printf "%.1f", $4 / n; found = 1 } END { if (!found) printf "n/a" }' "$out"
}

# syscall_breakdown <label> <requests>: the calls of one syscalls_per_request
# run by name, per request, the most frequent first (those of at least 0.01).
syscall_breakdown() {
  awk -v n="$2" '$1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" && $4 / n >= 0.01 { printf "%s %.2f\n", $NF, $4 / n }' \
    "$tmp/logs/strace-$1.txt" | sort -k2 -g -r | tr '\n' ' '
}
