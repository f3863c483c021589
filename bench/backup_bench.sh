#!/usr/bin/env bash
# vdiskd-backup over loopback against its peers, measured in one run, everything on tmpfs
# (/dev/shm): a VHDX of GIB GiB (default 4) written in full with mixed content (a tar of /usr:
# binaries, text, some of it compressible), then
# 1. a full backup into an empty repository against curl fetching the same ranges over 4 parallel
#    connections (the rate ratio, goal >= 0.9), and a second full backup of the unchanged disk
#    (new bytes stored, goal < 1%);
# 2. an incremental after 1% of the disk changed, as 4 KiB writes scattered over it and as 1 MiB
#    pieces, against the full backup (goal <= 0.1);
# 3. a restore of the oldest of ten points against the full backup (goal <= 1.0);
# 4. the same full and incrementals with 4 MiB chunks, and the full with zstd level 3, to choose
#    the repository's chunk size and compression level.
# Printed as ratios; times and bytes are shown for context.
#
#   bench/backup_bench.sh        GIB=4; VDISKD_BENCH_CONNECTIONS=4
set -euo pipefail
. "$(dirname "$0")/content_peers.sh"
ninja -C "$build" vdiskd-backup >/dev/null
client=$build/vdiskd-backup
connections=${VDISKD_BENCH_CONNECTIONS:-4}
export VDISKD_AUTH_KEY=$key
gib=${GIB:-4}
size=$((gib << 30))

shm=$(mktemp -d /dev/shm/vdiskd-bench-XXXXXX)
chmod 755 "$shm"
trap 'rm -rf "$shm"; cleanup' EXIT

seconds() {  # command...: wall seconds of one run, its output to $shm/last.out
  local t0 t1
  t0=$(now)
  "$@" >"$shm/last.out" 2>&1 || { cat "$shm/last.out" >&2; return 1; }
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
stored() { sed -n 's/.*"stored_bytes":\([0-9]*\).*/\1/p' "$shm/last.out"; }  # of a backup --json
pct() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f%%", (b > 0 ? 100 * a / b : 0) }'; }

# The disk: mixed content through a raw file, converted into a dynamic VHDX.
disk=$shm/disk.vhdx
(tar -cf - /usr/lib /usr/share /usr/bin 2>/dev/null || true) | head -c "$size" >"$shm/source.raw"
truncate -s "$size" "$shm/source.raw"
source_sum=$(sha256sum <"$shm/source.raw" | cut -d' ' -f1)
qemu-img convert -f raw -O vhdx -o subformat=dynamic "$shm/source.raw" "$disk"
rm -f "$shm/source.raw"
chmod 644 "$disk"
start_vdiskd
url="http://127.0.0.1:$vdiskd_port"

new_repo() {  # path chunk-size [zstd level]
  rm -rf "$1"
  "$client" init --chunk-size "$2" "$1" >/dev/null
  if [ -n "${3:-}" ]; then sed -i "s/\"zstd_level\": [0-9]*/\"zstd_level\": $3/" "$1/config"; fi
}
backup() { seconds "$client" backup --json --connections "$connections" "$@" "$url" "$disk" "$repo"; }

# curl on the ranges the full backup reads, in requests of the client's size, 4 at a time.
ranges=$(curl -sf -H "auth_key: $key" "$url/vdisk/$(segment "$disk")/rct/*/changes" || true)
if [ -z "$ranges" ]; then
  curl -sf -X PUT -H "auth_key: $key" "$url/vdisk/$(segment "$disk")/rct?enabled=true" >/dev/null
  ranges=$(curl -sf -H "auth_key: $key" "$url/vdisk/$(segment "$disk")/rct/*/changes")
fi
python3 - "$ranges" "$url/vdisk/$(segment "$disk")/content" "$key" >"$shm/curl.conf" <<'EOF'
import json, sys
ranges, url, key = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
print('silent\nheader = "auth_key: %s"' % key)
step = 64 << 20
for r in ranges:
    at, end = r["offset"], r["offset"] + r["length"]
    while at < end:
        n = min(step, end - at)
        print('url = "%s?ranges=%d:%d"\noutput = "/dev/null"' % (url, at, n))
        at += n
EOF
curl_4() { seconds curl --parallel --parallel-max 4 -K "$shm/curl.conf"; }
curl_4 >/dev/null  # warm-up
t_curl=$(median "$(curl_4)" "$(curl_4)" "$(curl_4)")

# 1 MiB chunks: two full backups into empty repositories (the better one counts), one of the
# unchanged disk, then the incrementals.
repo=$shm/repo
fulls=()
for _ in 1 2; do
  new_repo "$repo" 1M
  fulls+=("$(backup)")
  full_stored=$(stored)
done
t_full=$(printf '%s\n' "${fulls[@]}" | sort -g | head -1)
t_again=$(backup --full)
again_stored=$(stored)

scatter() {  # pattern piece count: one qemu-io run of `count` writes of `piece` bytes spread over the disk
  python3 - "$1" "$2" "$3" "$size" >"$shm/writes" <<'EOF'
import random, sys
pattern, piece, count, size = (int(a) for a in sys.argv[1:])
rng = random.Random(pattern)
for _ in range(count):
    print("write -q -P %d %d %d" % (pattern, rng.randrange(size // piece) * piece, piece))
EOF
  local args=()
  while read -r line; do args+=(-c "$line"); done <"$shm/writes"
  qemu-io -f vhdx "${args[@]}" "$disk" >/dev/null
}
one_percent=$((size / 100))
scatter 11 4096 $((one_percent / 4096))
t_inc_4k=$(backup)
inc_4k_stored=$(stored)
scatter 12 $((1 << 20)) $((one_percent >> 20))
t_inc_1m=$(backup)
for p in 13 14 15 16 17 18; do scatter "$p" $((1 << 20)) 8; backup >/dev/null; done
oldest=$("$client" points --json "$repo" | python3 -c 'import json, sys; print(json.load(sys.stdin)[-1]["id"])')
points=$("$client" points --json "$repo" | python3 -c 'import json, sys; print(len(json.load(sys.stdin)))')
t_restore=$(seconds "$client" restore "$repo" "$oldest" "$shm/restored.raw")
restored_sum=$(sha256sum <"$shm/restored.raw" | cut -d' ' -f1)
rm -f "$shm/restored.raw"
[ "$restored_sum" = "$source_sum" ] || { echo "the oldest point restores otherwise than the disk was" >&2; exit 1; }
repo_1m_bytes=$(du -sb "$repo" | cut -f1)

# 4 MiB chunks: the same full and incrementals (a repository of its own, the disk as it is now).
new_repo "$repo" 4M
t_full_4m=$(backup)
scatter 21 4096 $((one_percent / 4096))
t_inc_4k_4m=$(backup)
inc_4k_4m_stored=$(stored)
scatter 22 $((1 << 20)) $((one_percent >> 20))
t_inc_1m_4m=$(backup)
# zstd level 3 against level 1, 1 MiB chunks.
new_repo "$repo" 1M 3
t_full_z3=$(backup)
full_z3_stored=$(stored)
new_repo "$repo" 1M 1
t_full_z1=$(backup)
full_z1_stored=$(stored)

echo "vdiskd-backup on a $gib GiB dynamic VHDX written in full (a tar of /usr), on tmpfs, $connections connections"
echo "full backup, 1 MiB chunks   $t_full s (best of 2), stored $(numfmt --to=iec "$full_stored")B"
echo "  curl, 4 parallel, same ranges  $t_curl s (median of 3)   rate vdiskd-backup / curl = $(ratio "$t_curl" "$t_full") (goal >= 0.9)"
echo "  second full of the unchanged disk  $t_again s, stored $again_stored bytes = $(pct "$again_stored" "$size") of the disk (goal < 1%)"
echo "incremental after 1% changed, 4 KiB writes   $t_inc_4k s   incremental / full = $(ratio "$t_inc_4k" "$t_full") (goal <= 0.1), stored $(numfmt --to=iec "$inc_4k_stored")B"
echo "incremental after 1% changed, 1 MiB pieces   $t_inc_1m s   incremental / full = $(ratio "$t_inc_1m" "$t_full") (goal <= 0.1)"
echo "restore of the oldest of $points points   $t_restore s   restore / full = $(ratio "$t_restore" "$t_full") (goal <= 1.0); repository $(numfmt --to=iec "$repo_1m_bytes")B"
echo "4 MiB chunks: full $t_full_4m s ($(ratio "$t_full_4m" "$t_full") of 1 MiB); incremental 4 KiB writes $t_inc_4k_4m s ($(ratio "$t_inc_4k_4m" "$t_full_4m") of its full, stored $(numfmt --to=iec "$inc_4k_4m_stored")B); 1 MiB pieces $t_inc_1m_4m s ($(ratio "$t_inc_1m_4m" "$t_full_4m") of its full)"
echo "zstd level 3 against 1: full $t_full_z3 s / $t_full_z1 s = $(ratio "$t_full_z3" "$t_full_z1"), stored $(numfmt --to=iec "$full_z3_stored")B / $(numfmt --to=iec "$full_z1_stored")B = $(ratio "$full_z3_stored" "$full_z1_stored")"
