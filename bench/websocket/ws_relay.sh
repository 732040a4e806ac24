#!/usr/bin/env bash
# WebSocket round trips of small text messages on loopback: directly to the robot
# stand-in's echo, through nginx as a WebSocket reverse proxy, and through Velkor's relay,
# with 1 and 16 clients. nginx gets as many worker processes as the relay has worker
# threads. Prints round trips per second and the ratios.
#
#   bench/websocket/ws_relay.sh [BUILD_DIR] [SECONDS_PER_RUN]
#
# BUILD_DIR defaults to build/release (cmake --preset release && cmake --build --preset
# release). Every process listens on 127.0.0.1 only and stops when the script ends.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/release}
seconds=${2:-5}
client=$build/bench/websocket/ws_roundtrip
relay_bin=$build/bench/server/relay_for_bench
for bin in "$client" "$relay_bin"; do
  [ -x "$bin" ] || { echo "missing $bin: build the release preset first" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx_bin" ] || { echo "nginx missing: run scripts/setup" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
lifetime=$((seconds * 8 + 60))

"$client" echo "$lifetime" >"$work/echo.out" &
pids+=($!)
for _ in $(seq 50); do grep -q port "$work/echo.out" 2>/dev/null && break; sleep 0.1; done
echo_port=$(awk '/port/ {print $2}' "$work/echo.out")

relay_port=$(free_port)
ROBOT_PORT_LOCALHOST=$echo_port "$relay_bin" "$relay_port" "$lifetime" >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
for _ in $(seq 50); do grep -q workers "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
workers=$(awk '/workers/ {print $2}' "$work/relay.out")

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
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
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
sleep 0.5

echo "worker threads / nginx workers: $workers; ${seconds}s per run; round trips per second"
printf "%-8s %10s %10s %10s %14s %14s\n" clients direct nginx velkor velkor/nginx velkor/direct
for clients in 1 16; do
  direct=$("$client" client "$echo_port" "$clients" "$seconds")
  nginx=$("$client" client "$nginx_port" "$clients" "$seconds")
  velkor=$("$client" client "$relay_port" "$clients" "$seconds")
  awk -v c="$clients" -v d="$direct" -v n="$nginx" -v v="$velkor" \
    'BEGIN { printf "%-8s %10d %10d %10d %14.2f %14.2f\n", c, d, n, v, v/n, v/d }'
done
