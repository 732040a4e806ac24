#!/usr/bin/env bash
# HTTP forwarding throughput on loopback: wrk against the backend directly, against nginx as
# a CORS reverse proxy with keep-alive upstream, and against Velkor's relay, at 1, 16 and 64
# connections. nginx gets as many worker processes as the relay has worker threads.
#
#   bench/server/http_forward.sh [BUILD_DIR] [SECONDS_PER_RUN]
#
# BUILD_DIR defaults to build/release (cmake --preset release && cmake --build --preset
# release builds relay_for_bench). Every process listens on 127.0.0.1 only and stops when
# the script ends.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build/release}
seconds=${2:-5}
relay_bin=$build/bench/server/relay_for_bench
[ -x "$relay_bin" ] || { echo "missing $relay_bin: build the release preset first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing: run scripts/setup" >&2; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx missing: run scripts/setup" >&2; exit 1; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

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
backend_port=$(free_port)
nginx_port=$(free_port)
relay_port=$(free_port)

# The relay first: it says how many worker threads it runs.
ROBOT_PORT_LOCALHOST=$backend_port "$relay_bin" "$relay_port" 100000 >"$work/relay.out" 2>"$work/relay.err" &
pids+=($!)
for _ in $(seq 50); do grep -q workers "$work/relay.out" 2>/dev/null && break; sleep 0.1; done
workers=$(awk '/workers/ {print $2}' "$work/relay.out")

cors='add_header Access-Control-Allow-Origin $http_origin always;
      add_header Access-Control-Allow-Credentials true always;
      add_header Vary Origin always;
      add_header Access-Control-Allow-Methods "GET, POST, PUT, PATCH, DELETE, OPTIONS" always;
      add_header Access-Control-Allow-Headers "Accept, Accept-Language, Content-Language, Content-Type, Authorization" always;
      add_header Access-Control-Max-Age 86400 always;'

write_nginx_conf() {  # name, workers, server block
  mkdir -p "$work/$1"
  cat >"$work/$1/nginx.conf" <<EOF
daemon off;
worker_processes $2;
pid $work/$1/nginx.pid;
error_log $work/$1/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/$1;
  proxy_temp_path $work/$1;
  fastcgi_temp_path $work/$1;
  uwsgi_temp_path $work/$1;
  scgi_temp_path $work/$1;
  $3
}
EOF
}

write_nginx_conf backend "$workers" "server { listen 127.0.0.1:$backend_port; location / { return 200 'hello robot\n'; } }"
write_nginx_conf proxy "$workers" "upstream robot { server 127.0.0.1:$backend_port; keepalive 64; }
  server { listen 127.0.0.1:$nginx_port; location / { proxy_pass http://robot; proxy_http_version 1.1;
    proxy_set_header Connection \"\"; $cors } }"
"$nginx_bin" -p "$work/backend" -c "$work/backend/nginx.conf" &
pids+=($!)
"$nginx_bin" -p "$work/proxy" -c "$work/proxy/nginx.conf" &
pids+=($!)

wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}
wait_for "$backend_port"
wait_for "$nginx_port"
wait_for "$relay_port"

# One wrk run: prints "req/s p50 p99" (latencies in microseconds).
run_wrk() {  # port, connections
  local threads=$(($2 < 4 ? $2 : 4))
  wrk -t"$threads" -c"$2" -d"${seconds}s" --latency -H 'Origin: http://bench.test' \
    "http://127.0.0.1:$1/motion" | awk '
      function us(v) { if (v ~ /us$/) return v+0; if (v ~ /ms$/) return (v+0)*1000; if (v ~ /s$/) return (v+0)*1000000; return v }
      /Requests\/sec/ { rps = $2 }
      /^ +50%/ { p50 = us($2) }
      /^ +99%/ { p99 = us($2) }
      END { printf "%.0f %.0f %.0f\n", rps, p50, p99 }'
}

echo "worker threads / nginx workers: $workers; ${seconds}s per run"
printf "%-6s %-7s %10s %9s %9s\n" conns target "req/s" "p50(us)" "p99(us)"
for conns in 1 16 64; do
  read -r d_rps d_p50 d_p99 < <(run_wrk "$backend_port" "$conns")
  read -r n_rps n_p50 n_p99 < <(run_wrk "$nginx_port" "$conns")
  read -r v_rps v_p50 v_p99 < <(run_wrk "$relay_port" "$conns")
  printf "%-6s %-7s %10s %9s %9s\n" "$conns" direct "$d_rps" "$d_p50" "$d_p99"
  printf "%-6s %-7s %10s %9s %9s\n" "$conns" nginx "$n_rps" "$n_p50" "$n_p99"
  printf "%-6s %-7s %10s %9s %9s\n" "$conns" velkor "$v_rps" "$v_p50" "$v_p99"
  awk -v v="$v_rps" -v n="$n_rps" -v d="$d_rps" -v vp="$v_p99" -v np="$n_p99" -v c="$conns" \
    'BEGIN { printf "%-6s ratios: velkor/nginx %.2f  velkor/direct %.2f  p99 velkor/nginx %.2f\n", c, v/n, v/d, vp/np }'
done
