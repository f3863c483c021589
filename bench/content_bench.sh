#!/usr/bin/env bash
# Disk content over loopback: 1 GiB from a fixed and from a dynamic VHDX in one POST of 1 MiB
# ranges, against nginx serving the same bytes from the raw file with one Range request, and
# against cat of the raw file into /dev/null (the limit); then 8 clients at once; then the peak
# resident memory of the service after streaming 4 GiB. Best of three runs after a warm-up.
# Printed as ratios (throughputs are shown for context).
set -euo pipefail
. "$(dirname "$0")/content_peers.sh"

size=$((1 << 30))
for kind in fixed dynamic; do
  if [ $kind = fixed ]; then options="-o subformat=fixed"; else options=""; fi
  qemu-img create -q -f vhdx $options "$work/$kind.vhdx" 1G
  qemu-io -f vhdx -c "write -P 0xab 0 512M" -c "write -P 0x5c 512M 512M" "$work/$kind.vhdx" >/dev/null
  qemu-img convert -f vhdx -O raw "$work/$kind.vhdx" "$work/$kind.raw"
  chmod 644 "$work/$kind.vhdx" "$work/$kind.raw"
done
python3 - "$work" <<'EOF'
import json, sys
mib = 1 << 20
for name, gib in (("ranges-1g.json", 1), ("ranges-4g.json", 4)):
    ranges = [{"offset": (i % 1024) * mib, "length": mib} for i in range(gib * 1024)]
    open(f"{sys.argv[1]}/{name}", "w").write(json.dumps(ranges, separators=(",", ":")))
EOF

start_vdiskd
start_nginx off
plain_port=$nginx_port
start_nginx on
sendfile_port=$nginx_port

# Seconds for one transfer; fails when fewer bytes arrive than expected.
fetch_vdiskd() {  # image, ranges file, expected bytes
  local out
  out=$(curl -s -o /dev/null -w '%{time_total} %{size_download}' -X POST \
    -H "auth_key: $key" -H 'Content-Type: application/json' --data-binary "@$2" \
    "http://127.0.0.1:$vdiskd_port/vdisk/$(segment "$1")/content")
  [ "${out#* }" = "$3" ] || { echo "vdiskd delivered ${out#* } of $3 bytes" >&2; return 1; }
  echo "${out% *}"
}
fetch_nginx() {  # port, raw file name, expected bytes
  local port=$1
  shift
  local out
  out=$(curl -s -o /dev/null -w '%{time_total} %{size_download}' -H "Range: bytes=0-$(($2 - 1))" \
    "http://127.0.0.1:$port/$1")
  [ "${out#* }" = "$2" ] || { echo "nginx delivered ${out#* } of $2 bytes" >&2; return 1; }
  echo "${out% *}"
}
time_cat() {
  local t0 t1
  t0=$(now)
  cat "$1" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}
best_of_3() {
  "$@" >/dev/null  # warm-up
  local best="" t
  for _ in 1 2 3; do
    t=$("$@")
    best=$(awk -v a="$t" -v b="${best:-1e9}" 'BEGIN { print (a < b ? a : b) }')
  done
  echo "$best"
}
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

echo "content streaming, 1 GiB in 1 MiB ranges, one client (best of 3)"
for kind in fixed dynamic; do
  v=$(best_of_3 fetch_vdiskd "$work/$kind.vhdx" "$work/ranges-1g.json" $size)
  p=$(best_of_3 fetch_nginx $plain_port "$kind.raw" $size)
  n=$(best_of_3 fetch_nginx $sendfile_port "$kind.raw" $size)
  c=$(best_of_3 time_cat "$work/$kind.raw")
  printf '  %-7s vdiskd %s GiB/s; nginx %s GiB/s (sendfile off), %s GiB/s (sendfile on); cat %s GiB/s\n' \
    $kind "$(gib_per_s $size "$v")" "$(gib_per_s $size "$p")" "$(gib_per_s $size "$n")" "$(gib_per_s $size "$c")"
  printf '          vdiskd/nginx %s (sendfile off), %s (sendfile on); vdiskd/cat %s\n' \
    "$(ratio "$p" "$v")" "$(ratio "$n" "$v")" "$(ratio "$c" "$v")"
done

echo "content streaming, 8 clients at once, 1 GiB each"
for kind in fixed dynamic; do
  v=$(parallel_8 fetch_vdiskd "$work/$kind.vhdx" "$work/ranges-1g.json" $size)
  p=$(parallel_8 fetch_nginx $plain_port "$kind.raw" $size)
  n=$(parallel_8 fetch_nginx $sendfile_port "$kind.raw" $size)
  printf '  %-7s vdiskd %s GiB/s in all; nginx %s GiB/s (sendfile off), %s GiB/s (sendfile on)\n' \
    $kind "$(gib_per_s $((8 * size)) "$v")" "$(gib_per_s $((8 * size)) "$p")" "$(gib_per_s $((8 * size)) "$n")"
  printf '          vdiskd/nginx %s (sendfile off), %s (sendfile on)\n' "$(ratio "$p" "$v")" "$(ratio "$n" "$v")"
done

# The service was started for this run: its high-water mark covers everything above too.
fetch_vdiskd "$work/dynamic.vhdx" "$work/ranges-4g.json" $((4 * size)) >/dev/null
hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$vdiskd_pid/status")
printf 'peak resident memory of vdiskd after streaming 4 GiB (and all of the above): %s MiB (budget 32 MiB)\n' \
  "$(awk -v k="$hwm" 'BEGIN { printf "%.1f", k / 1024 }')"
