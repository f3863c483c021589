#!/usr/bin/env bash
# get_disk_info requests per second with keep-alive, against nginx serving a small file of the
# same size as the answer, both driven by wrk with the same threads and connections.
set -euo pipefail
. "$(dirname "$0")/content_peers.sh"

threads=${INFO_BENCH_THREADS:-4}
connections=${INFO_BENCH_CONNECTIONS:-32}
seconds=${INFO_BENCH_SECONDS:-5}

qemu-img create -q -f vhdx "$work/disk.vhdx" 40G
chmod 644 "$work/disk.vhdx"
start_vdiskd
start_nginx on
info_url="http://127.0.0.1:$vdiskd_port/vdisk/$(segment "$work/disk.vhdx")/info"
curl -s -H "auth_key: $key" "$info_url" >"$work/info.json"
chmod 644 "$work/info.json"
echo "answer: $(cat "$work/info.json")"

rate() {  # url, extra wrk arguments...
  local url=$1
  shift
  wrk -t"$threads" -c"$connections" -d"${seconds}s" "$@" "$url" | awk '/Requests\/sec/ { print $2 }'
}
rate "$info_url" -H "auth_key: $key" >/dev/null  # warm-up
v=$(rate "$info_url" -H "auth_key: $key")
n=$(rate "http://127.0.0.1:$nginx_port/info.json")
printf 'get_disk_info with keep-alive: vdiskd %s requests/s, nginx (small file) %s requests/s; vdiskd/nginx %s\n' \
  "$v" "$n" "$(ratio "$v" "$n")"
