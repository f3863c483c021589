#!/usr/bin/env bash
# Requests per second of a small answer over kept-open connections: vdiskd answering a request
# without its key (the 401 page) against nginx serving a file of the same size, measured in the
# same run with the same wrk settings. Also shows that vdiskd's peak memory does not grow with
# the number of requests served.
#
#   bench/http_small_answer.sh            (VDISKD_BUILD_DIR picks the build, default build/)
#   DURATION=10s CONNECTIONS=8 THREADS=4 WORKERS=16 bench/http_small_answer.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="${VDISKD_BUILD_DIR:-$root/build}"
binary="$build/vdiskd"
duration="${DURATION:-5s}"
connections="${CONNECTIONS:-8}"
threads="${THREADS:-4}"
workers="${WORKERS:-16}"

for tool in wrk nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "http_small_answer: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
[ -x "$binary" ] || { echo "http_small_answer: no $binary; build it first" >&2; exit 1; }

tmp=$(mktemp -d)
vdiskd_pid=""
nginx_pid=""
cleanup() {
  [ -n "$vdiskd_pid" ] && kill "$vdiskd_pid" 2>/dev/null && wait "$vdiskd_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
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
  VDISKD_LOG=off VDISKD_KEEP_ALIVE=5 VDISKD_AUTH_KEY=bench-key "$binary") &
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
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_for_port "$nport"

run_wrk() { wrk -c"$connections" -t"$threads" -d"$1" "$2" | requests_per_second; }

run_wrk 1s "$target" >/dev/null  # warm-up: threads, buffers and caches in place
rss_before=$(peak_rss "$vdiskd_pid")
vdiskd_rps=$(run_wrk "$duration" "$target")
rss_after=$(peak_rss "$vdiskd_pid")
run_wrk 1s "http://127.0.0.1:$nport/page.html" >/dev/null
nginx_rps=$(run_wrk "$duration" "http://127.0.0.1:$nport/page.html")
vdiskd_rps_again=$(run_wrk "$duration" "$target")
rss_last=$(peak_rss "$vdiskd_pid")

echo "small answer: $size bytes, wrk -c$connections -t$threads -d$duration, vdiskd workers = $workers"
echo "vdiskd (401 page):    $vdiskd_rps requests/s, then $vdiskd_rps_again requests/s"
echo "nginx  (same size):   $nginx_rps requests/s"
awk -v a="$vdiskd_rps" -v b="$vdiskd_rps_again" -v n="$nginx_rps" \
  'BEGIN { printf "ratio vdiskd / nginx: %.2f (first run %.2f, second run %.2f)\n", (a + b) / 2 / n, a / n, b / n }'
echo "vdiskd peak RSS: $rss_before after warm-up, $rss_after after one run, $rss_last after two"
