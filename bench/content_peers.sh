# Shared by the content and info benchmarks (sourced, not run): a Release build of vdiskd, a
# scratch folder, the service and an nginx of our own on 127.0.0.1, and a few timing helpers.
# Both servers are stopped and the folder removed on exit.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${VDISKD_BENCH_BUILD:-$root/build-bench}
key=bench-key

# VDISKD_BENCH_BINARY measures another build of the service (an older one, say) beside the same peers.
binary=${VDISKD_BENCH_BINARY:-}
if [ -z "$binary" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVDISKD_TESTS=OFF >/dev/null
  ninja -C "$build" vdiskd >/dev/null
  binary=$build/vdiskd
fi

work=$(mktemp -d /tmp/vdiskd-bench-XXXXXX)
chmod 755 "$work"  # nginx workers may run as another user
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

now() { date +%s.%N; }
# The median of the numbers given, and how far apart the lowest and highest are (max/min).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
spread() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f", (lo > 0 ? hi / lo : 0) }'; }
# User plus system clock ticks used so far by the processes given and their children that still run.
cpu_ticks() {
  local total=0 pid
  for pid in "$@" $(for p in "$@"; do pgrep -P "$p"; done); do
    [ -r "/proc/$pid/stat" ] || continue
    # Fields 14 and 15 count from after the command name, which may hold blanks.
    total=$((total + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}
ticks_per_s=$(getconf CLK_TCK)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
gib_per_s() { awk -v bytes="$1" -v t="$2" 'BEGIN { printf "%.2f", bytes / t / 1073741824 }'; }

start_vdiskd() {
  vdiskd_port=$(free_port)
  mkdir -p "$work/service"
  cat >"$work/service/vdiskd.toml" <<EOF
[global]
auth_key = "$key"
address = "127.0.0.1"
port = $vdiskd_port
workers = ${VDISKD_BENCH_WORKERS:-16}
keep_alive = 5
log = "off"
EOF
  (cd "$work/service" && exec "$binary" >/dev/null 2>"$work/vdiskd.err") &
  vdiskd_pid=$!
  pids+=("$vdiskd_pid")
  wait_for_port "$vdiskd_port"
}

# start_nginx [on|off]: sendfile on copies no bytes through user space; off reads and writes
# through buffers as we do. Sets nginx_port.
start_nginx() {
  local sendfile=${1:-on}
  nginx_port=$(free_port)
  local dir="$work/nginx-$sendfile"
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<EOF
worker_processes ${NGINX_BENCH_WORKERS:-auto};
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile $sendfile;
  keepalive_requests 100000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work;
  }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_for_port "$nginx_port"
}

# start_qemu_nbd image [format]: the image served read-only to as many connections as nbdcopy
# opens. Sets nbd_port.
start_qemu_nbd() {
  nbd_port=$(free_port)
  qemu-nbd -r -t -e 16 -f "${2:-vhdx}" -b 127.0.0.1 -p "$nbd_port" "$1" 2>>"$work/qemu-nbd.err" &
  pids+=($!)
  wait_for_port "$nbd_port"
}

# The path of a file as one percent-encoded segment.
segment() { python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$1"; }
