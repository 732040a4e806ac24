#!/usr/bin/env bash
# WebSocket round trips of small text messages on loopback: directly to the robot
# stand-in's echo, through nginx as a WebSocket reverse proxy, and through Velkor's relay,
# with 1 and 16 clients. nginx and the relay run on the same cores (half of those this
# script may use; nginx with one worker per core), the echo (one thread per core) and the
# clients on the others. Prints round trips per second and the ratios, then, from a second
# run of the same load, the CPU time, context switches and system calls per round trip.
#
#   bench/websocket/ws_relay.sh [BUILD_DIR] [SECONDS_PER_RUN]
#
# BUILD_DIR defaults to build/release (cmake --preset release && cmake --build --preset
# release). Every process listens on 127.0.0.1 only and stops when the script ends.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/bench/run_helpers.sh"
build=${1:-$top/build/release}
seconds=${2:-5}
client=$build/bench/websocket/ws_roundtrip
[ -x "$client" ] || { echo "missing $client: build the release preset first" >&2; exit 1; }
find_relay "$build"
find_nginx
split_cores
work=$run_work
lifetime=$((seconds * 12 + 60))

taskset -c "$load_cores" "$client" echo "$lifetime" "$load_count" >"$work/echo.out" &
track $!
wait_for_line "$work/echo.out" port
echo_port=$(awk '/port/ {print $2}' "$work/echo.out")

start_relay "$echo_port" "$lifetime" taskset -c "$proxy_cores"
wait_for_line "$work/relay.out" shards
shards=$(awk '/shards/ {print $2}' "$work/relay.out")

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $proxy_count;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://127.0.0.1:$echo_port;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 3600s;
    }
  }
}
CONF
taskset -c "$proxy_cores" "$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
track $nginx_pid
wait_for_http "$relay_port"
wait_for_port "$nginx_port"
nginx_pids=$(nginx_processes "$nginx_pid")

# Prints "round trips per second, round trips".
round_trips() {  # port clients
  taskset -c "$load_cores" "$client" client "$1" "$2" "$seconds"
}

# The same load again, counted: prints "cpu_us switches syscalls" per round trip.
counted_round_trips() {  # name pids(comma-separated) port clients
  count_during "$work/$1.counts" "$2" round_trips "$3" "$4" >"$work/$1.trips"
  per_operation "$work/$1.counts" "$(awk '{print $2}' "$work/$1.trips")"
}

echo "proxy cores: $proxy_count ($proxy_cores), velkor shards $shards, nginx workers $proxy_count;" \
  "echo ($load_count threads) and clients on $load_count cores ($load_cores); ${seconds}s per run"
if perf_usable; then echo "counted with perf stat"; else echo "counted from /proc and strace"; fi
printf "%-8s %10s %10s %10s %14s %14s\n" clients direct nginx velkor velkor/nginx velkor/direct
declare -A counted
for clients in 1 16; do
  read -r direct _ < <(round_trips "$echo_port" "$clients")
  read -r nginx _ < <(round_trips "$nginx_port" "$clients")
  read -r velkor _ < <(round_trips "$relay_port" "$clients")
  awk -v c="$clients" -v d="$direct" -v n="$nginx" -v v="$velkor" \
    'BEGIN { printf "%-8s %10d %10d %10d %14.2f %14.2f\n", c, d, n, v, v/n, v/d }'
  counted[nginx$clients]=$(counted_round_trips nginx "${nginx_pids// /,}" "$nginx_port" "$clients")
  counted[velkor$clients]=$(counted_round_trips relay "$relay_pid" "$relay_port" "$clients")
done
printf "%-8s %-7s %12s %12s %12s\n" clients target "cpu/trip(us)" "ctxsw/trip" "sysc/trip"
for clients in 1 16; do
  for target in nginx velkor; do
    read -r cpu ctx sys <<<"${counted[$target$clients]}"
    printf "%-8s %-7s %12s %12s %12s\n" "$clients" "$target" "$cpu" "$ctx" "$sys"
  done
done
