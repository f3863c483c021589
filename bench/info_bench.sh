#!/usr/bin/env bash
# get_disk_info requests per second with keep-alive, against nginx serving a small file of the
# same size as the answer, both driven by wrk with the same threads and connections: 8
# connections to a service of 16 workers, and 64 connections to one of 64 workers. The two take
# turns, round after round; medians are printed with the spread (fastest over slowest) of each,
# and the CPU time each server spent per request (from /proc/PID/stat).
#
#   bench/info_bench.sh      ROUNDS, INFO_BENCH_SECONDS, INFO_BENCH_THREADS; VDISKD_BENCH_BINARY
set -euo pipefail
. "$(dirname "$0")/content_peers.sh"

threads=${INFO_BENCH_THREADS:-4}
seconds=${INFO_BENCH_SECONDS:-5}
rounds=${ROUNDS:-5}

qemu-img create -q -f vhdx "$work/disk.vhdx" 40G
chmod 644 "$work/disk.vhdx"
start_nginx on

rate() {  # connections, url, extra wrk arguments...
  local connections=$1 url=$2
  shift 2
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "$@" "$url" | awk '/Requests\/sec/ { print $2 }'
}

# Microseconds of CPU time per request, from the ticks a server used over a run of wrk.
us_per_request() {  # ticks, requests per second
  awk -v t="$1" -v hz="$ticks_per_s" -v r="$2" -v s="$seconds" 'BEGIN { printf "%.1f", (r > 0 ? t / hz / (r * s) * 1e6 : 0) }'
}

echo "get_disk_info: vdiskd's requests per second over nginx's (small file), medians of $rounds interleaved rounds (target 1.0)"
for setup in "8 16" "64 64"; do
  set -- $setup
  connections=$1
  VDISKD_BENCH_WORKERS=$2 start_vdiskd
  info_url="http://127.0.0.1:$vdiskd_port/vdisk/$(segment "$work/disk.vhdx")/info"
  curl -s -H "auth_key: $key" "$info_url" >"$work/info.json"
  chmod 644 "$work/info.json"
  rate "$connections" "$info_url" -H "auth_key: $key" >/dev/null  # warm-up
  v=() n=() vc=() nc=()
  for _ in $(seq "$rounds"); do
    c0=$(cpu_ticks "$vdiskd_pid")
    v+=("$(rate "$connections" "$info_url" -H "auth_key: $key")")
    c1=$(cpu_ticks "$vdiskd_pid")
    vc+=("$(us_per_request $((c1 - c0)) "${v[-1]}")")
    c0=$(cpu_ticks "$nginx_pid")
    n+=("$(rate "$connections" "http://127.0.0.1:$nginx_port/info.json")")
    c1=$(cpu_ticks "$nginx_pid")
    nc+=("$(us_per_request $((c1 - c0)) "${n[-1]}")")
  done
  mv=$(median "${v[@]}")
  mn=$(median "${n[@]}")
  printf '  %-44s %6.2f×   (vdiskd %.0f/s, nginx %.0f/s; spread %s / %s; CPU per request %s / %s µs)\n' \
    "wrk -t$threads -c$connections, $2 workers" "$(ratio "$mv" "$mn")" "$mv" "$mn" "$(spread "${v[@]}")" \
    "$(spread "${n[@]}")" "$(median "${vc[@]}")" "$(median "${nc[@]}")"
  kill "$vdiskd_pid"
  wait "$vdiskd_pid" 2>/dev/null || true
done
echo "  answer: $(cat "$work/info.json")"
