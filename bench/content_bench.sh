#!/usr/bin/env bash
# Disk content over loopback, against peers measured in the same run on the same bytes:
# - one client, 1 GiB from a fixed and from a dynamic VHDX in one POST of 1 MiB ranges, against
#   nginx sending the raw file (sendfile on) for one Range request;
# - 8 clients at once, 1 GiB each, against 8 such nginx clients;
# - the same one client against qemu-nbd serving the VHDX, copied by nbdcopy into nothing with 1
#   connection and with its default of 4;
# - the CPU time each server spends per GiB of the one-client transfers (from /proc/PID/stat);
# - the one client's own ceiling: 1 GiB of an empty VHDX, zeros the service sends from one page
#   without reading anything, against the same nginx transfer;
# - the peak resident memory of the service after streaming 4 GiB.
# The peers take turns, round after round (the machine's load drifts); medians are printed, with
# the spread (slowest over fastest) of each series as a measure of the noise.
#
#   bench/content_bench.sh        ROUNDS=5 picks the rounds; VDISKD_BENCH_BINARY another build
set -euo pipefail
. "$(dirname "$0")/content_peers.sh"

rounds=${ROUNDS:-5}
size=$((1 << 30))
for kind in fixed dynamic; do
  if [ $kind = fixed ]; then options="-o subformat=fixed"; else options=""; fi
  qemu-img create -q -f vhdx $options "$work/$kind.vhdx" 1G
  qemu-io -f vhdx -c "write -P 0xab 0 512M" -c "write -P 0x5c 512M 512M" "$work/$kind.vhdx" >/dev/null
  qemu-img convert -f vhdx -O raw "$work/$kind.vhdx" "$work/$kind.raw"
  chmod 644 "$work/$kind.vhdx" "$work/$kind.raw"
done
# An image that has no data at all: every byte of it goes out from one shared page of zeros, so
# the service reads nothing and the one client's own receiving is all that limits it.
qemu-img create -q -f vhdx "$work/empty.vhdx" 1G
chmod 644 "$work/empty.vhdx"
python3 - "$work" <<'EOF'
import json, sys
mib = 1 << 20
for name, gib in (("ranges-1g.json", 1), ("ranges-4g.json", 4)):
    ranges = [{"offset": (i % 1024) * mib, "length": mib} for i in range(gib * 1024)]
    open(f"{sys.argv[1]}/{name}", "w").write(json.dumps(ranges, separators=(",", ":")))
EOF

start_vdiskd
start_nginx on
sendfile_port=$nginx_port
sendfile_pid=$nginx_pid

# Seconds for one transfer; fails when fewer bytes arrive than expected.
fetch_vdiskd() {  # image, ranges file, expected bytes
  local out
  out=$(curl -s -o /dev/null -w '%{time_total} %{size_download}' -X POST \
    -H "auth_key: $key" -H 'Content-Type: application/json' --data-binary "@$2" \
    "http://127.0.0.1:$vdiskd_port/vdisk/$(segment "$1")/content")
  [ "${out#* }" = "$3" ] || { echo "vdiskd delivered ${out#* } of $3 bytes" >&2; return 1; }
  echo "${out% *}"
}
fetch_nginx() {  # raw file name, expected bytes
  local out
  out=$(curl -s -o /dev/null -w '%{time_total} %{size_download}' -H "Range: bytes=0-$(($2 - 1))" \
    "http://127.0.0.1:$sendfile_port/$1")
  [ "${out#* }" = "$2" ] || { echo "nginx delivered ${out#* } of $2 bytes" >&2; return 1; }
  echo "${out% *}"
}
seconds_of() {  # command...: wall-clock seconds it took
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}
nbdcopy_all() { nbdcopy --connections="$1" "nbd://127.0.0.1:$nbd_port" null:; }
# Wall-clock seconds for 8 transfers at once.
parallel_8() {
  local t0 t1 clients=()
  t0=$(now)
  for _ in $(seq 8); do
    "$@" >/dev/null &
    clients+=($!)
  done
  for client in "${clients[@]}"; do wait "$client"; done
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}
cpu_s_per_gib() {  # ticks, GiB moved
  awk -v t="$1" -v hz="$ticks_per_s" -v g="$2" 'BEGIN { printf "%.3f", t / hz / g }'
}
report() {  # label, vdiskd times..., --, peer times...
  local label=$1 v=() p=() side=v
  shift
  for t in "$@"; do
    if [ "$t" = -- ]; then side=p; continue; fi
    if [ $side = v ]; then v+=("$t"); else p+=("$t"); fi
  done
  local mv mp
  mv=$(median "${v[@]}")
  mp=$(median "${p[@]}")
  printf '  %-44s %6.2f×   (vdiskd %s GiB/s, peer %s GiB/s; spread %s / %s)\n' "$label" "$(ratio "$mp" "$mv")" \
    "$(gib_per_s "$bytes" "$mv")" "$(gib_per_s "$bytes" "$mp")" "$(spread "${v[@]}")" "$(spread "${p[@]}")"
}

echo "content: vdiskd's throughput over its peer's, medians of $rounds interleaved rounds (target in brackets)"
for kind in fixed dynamic; do
  fetch_vdiskd "$work/$kind.vhdx" "$work/ranges-1g.json" $size >/dev/null  # warm-up
  fetch_nginx "$kind.raw" $size >/dev/null
  v=() n=() v8=() n8=() vt=0 nt=0
  for _ in $(seq "$rounds"); do
    c0=$(cpu_ticks "$vdiskd_pid")
    v+=("$(fetch_vdiskd "$work/$kind.vhdx" "$work/ranges-1g.json" $size)")
    c1=$(cpu_ticks "$vdiskd_pid")
    vt=$((vt + c1 - c0))
    c0=$(cpu_ticks "$sendfile_pid")
    n+=("$(fetch_nginx "$kind.raw" $size)")
    c1=$(cpu_ticks "$sendfile_pid")
    nt=$((nt + c1 - c0))
    v8+=("$(parallel_8 fetch_vdiskd "$work/$kind.vhdx" "$work/ranges-1g.json" $size)")
    n8+=("$(parallel_8 fetch_nginx "$kind.raw" $size)")
  done
  bytes=$size
  report "$kind VHDX, one client vs nginx sendfile [1.2]" "${v[@]}" -- "${n[@]}"
  bytes=$((8 * size))
  report "$kind VHDX, 8 clients vs nginx sendfile [1.1]" "${v8[@]}" -- "${n8[@]}"
  vc=$(cpu_s_per_gib $vt "$rounds")
  nc=$(cpu_s_per_gib $nt "$rounds")
  printf '  %-44s %6.2f×   (vdiskd %s s/GiB, nginx %s s/GiB)\n' "$kind VHDX, CPU time per GiB, nginx over vdiskd" \
    "$(ratio "$nc" "$vc")" "$vc" "$nc"
done

# How fast one curl can take bytes in at all: if that is not well above nginx's rate, no server
# can be much faster than nginx for one client.
fetch_vdiskd "$work/empty.vhdx" "$work/ranges-1g.json" $size >/dev/null  # warm-up
v=() n=()
for _ in $(seq "$rounds"); do
  v+=("$(fetch_vdiskd "$work/empty.vhdx" "$work/ranges-1g.json" $size)")
  n+=("$(fetch_nginx fixed.raw $size)")
done
bytes=$size
report "one client's ceiling: zeros of an empty VHDX" "${v[@]}" -- "${n[@]}"

for kind in fixed dynamic; do
  start_qemu_nbd "$work/$kind.vhdx"
  nbdcopy_all 4 >/dev/null  # warm-up
  v=() q1=() q4=()
  for _ in $(seq "$rounds"); do
    v+=("$(fetch_vdiskd "$work/$kind.vhdx" "$work/ranges-1g.json" $size)")
    q1+=("$(seconds_of nbdcopy_all 1)")
    q4+=("$(seconds_of nbdcopy_all 4)")
  done
  bytes=$size
  report "$kind VHDX, one client vs nbdcopy, 1 connection [2.5]" "${v[@]}" -- "${q1[@]}"
  report "$kind VHDX, one client vs nbdcopy, 4 connections [2.5]" "${v[@]}" -- "${q4[@]}"
done

# The service was started for this run: its high-water mark covers everything above too.
fetch_vdiskd "$work/dynamic.vhdx" "$work/ranges-4g.json" $((4 * size)) >/dev/null
hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$vdiskd_pid/status")
printf '  %-44s %6.1f MiB (budget 32 MiB)\n' "peak resident memory after streaming 4 GiB" \
  "$(awk -v k="$hwm" 'BEGIN { printf "%.1f", k / 1024 }')"
