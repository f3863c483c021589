#!/usr/bin/env bash
# vdiskd-backup over loopback against its peers, measured in the same run:
# 1. A full copy of a 64 GiB dynamic VHDX holding 1 GiB of data, against qemu-img convert of the
#    same image to a local raw file (the goal: at most 1.5 times its time), and against curl of the
#    whole disk through the content route into /dev/null. Best of three after a warm-up.
# 2. An incremental copy after 1% of a 4 GiB disk (full of data) changed, against a full copy of
#    the same disk: time and bytes read. The median of three rounds of changes.
# Printed as ratios; times and bytes are shown for context.
set -euo pipefail
. "$(dirname "$0")/content_peers.sh"
ninja -C "$build" vdiskd-backup >/dev/null
backup=("$build/vdiskd-backup" --connections "${VDISKD_BENCH_CONNECTIONS:-4}")
export VDISKD_AUTH_KEY=$key

seconds() {  # command...: wall seconds of one run, its output thrown away
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>&1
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
median_of_3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

gib=$((1 << 30))
thin="$work/thin.vhdx"
qemu-img create -q -f vhdx -o subformat=dynamic "$thin" 64G
for i in $(seq 0 15); do  # 16 pieces of 64 MiB, one every 4 GiB
  qemu-io -f vhdx -c "write -q -P $((i + 1)) $((i * 4))G 64M" "$thin" >/dev/null
done
chmod 644 "$thin"
start_vdiskd
url="http://127.0.0.1:$vdiskd_port"

qemu_convert() { rm -f "$work/qemu.raw"; seconds qemu-img convert -f vhdx -O raw "$thin" "$work/qemu.raw"; }
client_full() { seconds "${backup[@]}" --full "$url" "$thin" "$work/client.raw"; }
curl_whole() {
  seconds curl -sf -o /dev/null -H "auth_key: $key" \
    "$url/vdisk/$(segment "$thin")/content?ranges=0:$((64 * gib))"
}
t_qemu=$(best_of_3 qemu_convert)
t_client=$(best_of_3 client_full)
cmp "$work/qemu.raw" "$work/client.raw" || { echo "the copies differ" >&2; exit 1; }
t_curl=$(curl_whole)  # one run: it moves 64 GiB
echo "full copy of a 64 GiB dynamic VHDX holding 1 GiB (best of 3; curl one run)"
echo "  vdiskd-backup          ${t_client} s"
echo "  qemu-img convert       ${t_qemu} s   vdiskd-backup / qemu-img convert = $(ratio "$t_client" "$t_qemu") (goal <= 1.5)"
echo "  curl, the whole disk   ${t_curl} s   vdiskd-backup / curl = $(ratio "$t_client" "$t_curl")"
echo "  copy size on disk: vdiskd-backup $(du -k "$work/client.raw" | cut -f1) KiB, qemu-img $(du -k "$work/qemu.raw" | cut -f1) KiB"
rm -f "$work/qemu.raw" "$work/client.raw"

full="$work/full.vhdx"
qemu-img create -q -f vhdx -o subformat=dynamic "$full" 4G
qemu-io -f vhdx -c "write -q -P 7 0 1G" -c "write -q -P 8 1G 1G" -c "write -q -P 9 2G 1G" \
  -c "write -q -P 10 3G 1G" "$full" >/dev/null
chmod 644 "$full"
read_bytes() {  # the bytes a run's summary says it read, from "read N.N UNIT"
  awk '/copy done: read/ { for (i = 1; i <= NF; i++) if ($i == "read") { print $(i + 1), $(i + 2); exit } }' "$1"
}
client_copy() {  # summary file, extra options...
  local out=$1
  shift
  seconds sh -c "exec \"\$@\" >'$out' 2>&1" sh "${backup[@]}" "$@" "$url" "$full" "$work/inc.raw"
}
t_full=$(best_of_3 client_copy "$work/full.out" --full)
incs=()
for round in 1 2 3; do
  # 1% of the disk: 41 MiB in 1 MiB pieces spread over it.
  cmds=()
  for i in $(seq 0 40); do cmds+=(-c "write -q -P $((round + 10)) $((i * 100))M 1M"); done
  qemu-io -f vhdx "${cmds[@]}" "$full" >/dev/null
  incs+=("$(client_copy "$work/inc-$round.out")")
done
t_inc=$(median_of_3 "${incs[@]}")
qemu-img convert -f vhdx -O raw "$full" "$work/full.raw"
cmp "$work/full.raw" "$work/inc.raw" || { echo "the incremental copy differs" >&2; exit 1; }
echo "incremental copy after 1% of a 4 GiB disk changed (median of 3 rounds; full copy best of 3)"
echo "  full copy          ${t_full} s, read $(read_bytes "$work/full.out")"
echo "  incremental copy   ${t_inc} s, read $(read_bytes "$work/inc-2.out")   incremental / full = $(ratio "$t_inc" "$t_full")"
