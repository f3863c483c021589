#!/usr/bin/env bash
# Every ratio of the service against its peers in one run: disk content (nginx, qemu-nbd with
# nbdcopy, CPU time, peak memory), then get_disk_info (nginx).
#
#   bench/ratios.sh          ROUNDS=5 by default; VDISKD_BENCH_BINARY measures another build
set -euo pipefail
here=$(dirname "$0")
"$here/content_bench.sh"
"$here/info_bench.sh"
