#!/usr/bin/env bash
# A change-tracking state read after a 4 KiB guest write, on a fully allocated VHDX of random
# content (4 GiB unless RCT_BENCH_GIB says otherwise), through the whole service:
#  - warm: the image in the page cache, against cat of the image into /dev/null;
#  - cold: the image file's pages evicted before each run (that file only), against cat after
#    the same eviction;
#  - 8 state reads at once after one write, against a single one;
#  - get_disk_info of another disk while scans run back to back, against its rate without them.
# Each round runs every pair once, the two sides in turn; the medians of the rounds' ratios are
# printed, with their lowest and highest value as the spread.
set -euo pipefail
. "$(dirname "$0")/content_peers.sh"

gib=${RCT_BENCH_GIB:-4}
rounds=${RCT_BENCH_ROUNDS:-5}
info_seconds=${RCT_BENCH_INFO_SECONDS:-4}

image="$work/disk.vhdx"
head -c $((gib << 30)) /dev/urandom >"$work/disk.raw"
qemu-img convert -f raw -O vhdx -o subformat=dynamic "$work/disk.raw" "$image"
rm "$work/disk.raw"
qemu-img create -q -f vhdx "$work/other.vhdx" 40G
chmod 644 "$image" "$work/other.vhdx"

start_vdiskd
rct_url="http://127.0.0.1:$vdiskd_port/vdisk/$(segment "$image")/rct"
info_url="http://127.0.0.1:$vdiskd_port/vdisk/$(segment "$work/other.vhdx")/info"
curl -sf -X PUT -H "auth_key: $key" "$rct_url?enabled=true" >/dev/null

# Drops the image file's pages from the page cache, after writing back what is dirty.
evict() {
  python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)' "$image"
}
guest_write() {  # 4 KiB of a random byte at a random place: every state read finds a change
  local block=$((((RANDOM << 15) | RANDOM) % (gib << 18)))
  qemu-io -f vhdx -c "write -q -P $((RANDOM % 255 + 1)) $((block << 12)) 4k" "$image" >/dev/null
}
seconds() {  # command...: its wall-clock seconds
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }'
}
state_read() { curl -sf -H "auth_key: $key" "$rct_url" >/dev/null; }
state_reads_at_once() {  # how many: one client opens them all together, so 1 is the fair peer of 8
  local urls=()
  for _ in $(seq "$1"); do urls+=("$rct_url"); done
  curl -sf --no-progress-meter -Z --parallel-immediate --parallel-max "$1" -H "auth_key: $key" "${urls[@]}" >/dev/null
}
sequence() {  # the sequence number that ends the newest id
  curl -sf -H "auth_key: $key" "$rct_url" | sed 's/.*:\([0-9]*\)"}$/\1/'
}
cat_image() { cat "$image" >/dev/null; }
info_rate() {
  wrk -t2 -c8 -d"${info_seconds}s" -H "auth_key: $key" "$info_url" | awk '/Requests\/sec/ { print $2 }'
}
scans_forever() {
  while :; do
    guest_write
    state_read || true
  done
}
median_spread() {  # values...: "median (min-max)"
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.2f (%.2f-%.2f)", m, v[1], v[NR] }'
}

guest_write
state_read  # warm-up of both sides
cat_image
warm=() cold=() eight=() info=() ids_ok=1
for round in $(seq "$rounds"); do
  guest_write
  a=$(seconds state_read)
  b=$(seconds cat_image)
  warm+=("$(ratio "$a" "$b")")

  guest_write
  evict
  a=$(seconds state_read)
  evict
  b=$(seconds cat_image)
  cold+=("$(ratio "$a" "$b")")

  before=$(sequence)
  guest_write
  a=$(seconds state_reads_at_once 8)
  after=$(sequence)
  [ $((after - before)) = 1 ] || { ids_ok=0; echo "8 at once went from id $before to $after" >&2; }
  guest_write
  b=$(seconds state_reads_at_once 1)
  eight+=("$(ratio "$a" "$b")")

  quiet=$(info_rate)
  scans_forever &
  scanner=$!
  busy=$(info_rate)
  kill "$scanner"
  wait "$scanner" 2>/dev/null || true
  info+=("$(ratio "$busy" "$quiet")")
  echo "round $round: warm ${warm[-1]} cold ${cold[-1]} eight ${eight[-1]} info ${info[-1]} ($busy/$quiet per s)"
done

echo "state read after a 4 KiB write, ${gib} GiB fully allocated VHDX, medians of $rounds rounds (spread):"
echo "  warm, / cat of the image:              $(median_spread "${warm[@]}")"
echo "  cold, / cat after the same eviction:   $(median_spread "${cold[@]}")"
echo "  8 at once, / a single one:             $(median_spread "${eight[@]}")"
echo "  get_disk_info rate during scans, / without: $(median_spread "${info[@]}")"
[ "$ids_ok" = 1 ] && echo "  8 at once added exactly one id each time" || echo "  8 at once added more than one id"
