#!/usr/bin/env bash
# Requests per second of a small answer over kept-open connections: vdiskd answering a request
# without its key (the 401 page) against nginx serving a file of the same size, measured in the
# same run with the same wrk settings. Also shows that vdiskd's peak memory does not grow with
# the number of requests served.
#
#   bench/http_small_answer.sh            (VDISKD_BUILD_DIR picks the build, default build/)
#   DURATION=10s CONNECTIONS=8 THREADS=4 WORKERS=16 ROUNDS=3 bench/http_small_answer.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="${VDISKD_BUILD_DIR:-$root/build}"
binary="$build/vdiskd"
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-8}"
threads="${THREADS:-4}"
workers="${WORKERS:-16}"
rounds="${ROUNDS:-3}"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "http_small_answer: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "http_small_answer: no $binary; build it first" >&2; exit 1; }

tmp=$(mktemp -d)
vdiskd_pid=""
nginx_pid=""
cleanup() {
  set +e  # a stopped process reports its signal; that must not cut the cleanup short
  for pid in $vdiskd_pid $nginx_pid; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for_port() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "http_small_answer: nothing answers on port $1" >&2
  exit 1
}

peak_rss() { awk '/^VmHWM/ { print $2 " " $3 }' "/proc/$1/status"; }

requests_per_second() { awk '/^Requests\/sec:/ { print $2 }'; }

# vdiskd in an empty folder of its own, so no vdiskd.toml of the tree is found.
vport=$(free_port)
mkdir -p "$tmp/vdiskd"
(cd "$tmp/vdiskd" && exec env VDISKD_ADDRESS=127.0.0.1 VDISKD_PORT="$vport" VDISKD_WORKERS="$workers" \
  VDISKD_LOG=off VDISKD_KEEP_ALIVE=5 VDISKD_AUTH_KEY=bench-key "$binary" >"$tmp/vdiskd.out" 2>&1) &
vdiskd_pid=$!
wait_for_port "$vport"
target="http://127.0.0.1:$vport/vdisk/C:%5Cbench.vhdx/info"

status=$(curl -s -o "$tmp/page" -w '%{http_code}' "$target")
[ "$status" = 401 ] || { echo "http_small_answer: expected 401 from vdiskd, got $status" >&2; exit 1; }
size=$(stat -c %s "$tmp/page")

# nginx with a configuration of its own, serving a file as large as the 401 page.
nport=$(free_port)
mkdir -p "$tmp/nginx/www" "$tmp/nginx/logs"
head -c "$size" /dev/zero | tr '\0' 'x' >"$tmp/nginx/www/page.html"
chmod -R a+rX "$tmp"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/nginx/www;
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' >"$tmp/nginx/logs/stdout" 2>&1 &
nginx_pid=$!
wait_for_port "$nport"

run_wrk() { wrk -c"$connections" -t"$threads" -d"$1" "$2" | requests_per_second; }

# The machine's load changes while we measure: the peers take turns, round after round, and
# each round's ratio is printed beside the ratio of the sums.
peer="http://127.0.0.1:$nport/page.html"
# Warm-up with a connection for every worker, so that each has touched its stack and buffers.
wrk -c"$workers" -t"$threads" -d1s "$target" >/dev/null
run_wrk 1s "$peer" >/dev/null
rss_warm=$(peak_rss "$vdiskd_pid")
echo "small answer: $size bytes, wrk -c$connections -t$threads -d$duration, vdiskd workers = $workers"
vdiskd_sum=0
nginx_sum=0
for round in $(seq "$rounds"); do
  v=$(run_wrk "$duration" "$target")
  n=$(run_wrk "$duration" "$peer")
  rss=$(peak_rss "$vdiskd_pid")
  awk -v r="$round" -v v="$v" -v n="$n" -v m="$rss" \
    'BEGIN { printf "round %d: vdiskd %.0f requests/s, nginx %.0f requests/s, ratio %.2f; vdiskd peak RSS %s\n", r, v, n, v / n, m }'
  vdiskd_sum=$(awk -v a="$vdiskd_sum" -v b="$v" 'BEGIN { print a + b }')
  nginx_sum=$(awk -v a="$nginx_sum" -v b="$n" 'BEGIN { print a + b }')
done
awk -v v="$vdiskd_sum" -v n="$nginx_sum" -v k="$rounds" \
  'BEGIN { printf "vdiskd %.0f requests/s, nginx %.0f requests/s: ratio vdiskd / nginx %.2f\n", v / k, n / k, v / n }'
echo "vdiskd peak RSS: $rss_warm after warm-up, $(peak_rss "$vdiskd_pid") after all rounds"
