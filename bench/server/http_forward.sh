#!/usr/bin/env bash
# HTTP forwarding on loopback: wrk against the backend directly, against nginx as a CORS
# reverse proxy with keep-alive upstream, and against Velkor's relay, at 1, 16 and 64
# connections. nginx and the relay run on the same cores (half of those this script may
# use; nginx with one worker per core), the backend and wrk on the others. For each proxy it
# prints req/s and latency, then in a second run of the same load the CPU time, context
# switches and system calls per request, and the resident memory under 64 connections.
#
#   bench/server/http_forward.sh [BUILD_DIR] [SECONDS_PER_RUN]
#
# BUILD_DIR defaults to build/release (cmake --preset release && cmake --build --preset
# release builds relay_for_bench). Every process listens on 127.0.0.1 only and stops when
# the script ends.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/bench/run_helpers.sh"
build=${1:-$top/build/release}
seconds=${2:-5}
find_relay "$build"
command -v wrk >/dev/null || { echo "wrk missing: run scripts/setup" >&2; exit 1; }
find_nginx
split_cores
work=$run_work

backend_port=$(free_port)
nginx_port=$(free_port)
# Long enough for every run below; the relay ends by itself after it.
lifetime=$((seconds * 20 + 60))

start_relay "$backend_port" "$lifetime" taskset -c "$proxy_cores"
wait_for_line "$work/relay.out" shards
shards=$(awk '/shards/ {print $2}' "$work/relay.out")

cors='add_header Access-Control-Allow-Origin $http_origin always;
      add_header Access-Control-Allow-Credentials true always;
      add_header Vary Origin always;
      add_header Access-Control-Allow-Methods "GET, POST, PUT, PATCH, DELETE, OPTIONS" always;
      add_header Access-Control-Allow-Headers "Accept, Accept-Language, Content-Language, Content-Type, Authorization" always;
      add_header Access-Control-Max-Age 86400 always;'

write_nginx_conf() {  # name, workers, server block
  mkdir -p "$work/$1"
  cat >"$work/$1/nginx.conf" <<CONF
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
CONF
}

write_nginx_conf backend "$load_count" "server { listen 127.0.0.1:$backend_port; location / { return 200 'hello robot\n'; } }"
write_nginx_conf proxy "$proxy_count" "upstream robot { server 127.0.0.1:$backend_port; keepalive 64; }
  server { listen 127.0.0.1:$nginx_port; location / { proxy_pass http://robot; proxy_http_version 1.1;
    proxy_set_header Connection \"\"; $cors } }"
taskset -c "$load_cores" "$nginx_bin" -p "$work/backend" -c "$work/backend/nginx.conf" &
track $!
taskset -c "$proxy_cores" "$nginx_bin" -p "$work/proxy" -c "$work/proxy/nginx.conf" &
nginx_pid=$!
track $nginx_pid
wait_for_http "$backend_port"
wait_for_http "$nginx_port"
wait_for_http "$relay_port"
nginx_pids=$(nginx_processes "$nginx_pid")

# One wrk run on the load cores: prints "req/s p50 p99 requests" (latencies in µs).
run_wrk() {  # port, connections
  local threads=$(($2 < load_count ? $2 : load_count))
  taskset -c "$load_cores" wrk -t"$threads" -c"$2" -d"${seconds}s" --latency \
    -H 'Origin: http://bench.test' "http://127.0.0.1:$1/motion" | awk '
      function us(v) { if (v ~ /us$/) return v+0; if (v ~ /ms$/) return (v+0)*1000; if (v ~ /s$/) return (v+0)*1000000; return v }
      /requests in/ { total = $1 }
      /Requests\/sec/ { rps = $2 }
      /^ +50%/ { p50 = us($2) }
      /^ +99%/ { p99 = us($2) }
      END { printf "%.0f %.0f %.0f %d\n", rps, p50, p99, total }'
}

# The same load again, counted: prints "cpu_us/req switches/req syscalls/req".
counted_wrk() {  # name, pids (comma-separated), port, connections
  count_during "$work/$1.counts" "$2" run_wrk "$3" "$4" >"$work/$1.wrk"
  per_operation "$work/$1.counts" "$(awk '{print $4}' "$work/$1.wrk")"
}

echo "proxy cores: $proxy_count ($proxy_cores), velkor shards $shards, nginx workers $proxy_count;" \
  "backend and wrk on $load_count cores ($load_cores); ${seconds}s per run"
if perf_usable; then echo "counted with perf stat"; else echo "counted from /proc and strace"; fi
printf "%-6s %-7s %10s %9s %9s %10s %9s %9s\n" conns target "req/s" "p50(us)" "p99(us)" \
  "cpu/req(us)" "ctxsw/req" "sysc/req"
for conns in 1 16 64; do
  read -r d_rps d_p50 d_p99 _ < <(run_wrk "$backend_port" "$conns")
  read -r n_rps n_p50 n_p99 _ < <(run_wrk "$nginx_port" "$conns")
  read -r v_rps v_p50 v_p99 _ < <(run_wrk "$relay_port" "$conns")
  if [ "$conns" = 64 ]; then
    sample_peak_rss "$work/nginx.rss" "$seconds" $nginx_pids &
    sampler=$!
  fi
  read -r n_cpu n_ctx n_sys < <(counted_wrk nginx "${nginx_pids// /,}" "$nginx_port" "$conns")
  if [ "$conns" = 64 ]; then
    wait "$sampler"
    sample_peak_rss "$work/relay.rss" "$seconds" "$relay_pid" &
    sampler=$!
  fi
  read -r v_cpu v_ctx v_sys < <(counted_wrk relay "$relay_pid" "$relay_port" "$conns")
  [ "$conns" = 64 ] && wait "$sampler"
  printf "%-6s %-7s %10s %9s %9s\n" "$conns" direct "$d_rps" "$d_p50" "$d_p99"
  printf "%-6s %-7s %10s %9s %9s %10s %9s %9s\n" "$conns" nginx "$n_rps" "$n_p50" "$n_p99" \
    "$n_cpu" "$n_ctx" "$n_sys"
  printf "%-6s %-7s %10s %9s %9s %10s %9s %9s\n" "$conns" velkor "$v_rps" "$v_p50" "$v_p99" \
    "$v_cpu" "$v_ctx" "$v_sys"
  awk -v v="$v_rps" -v n="$n_rps" -v d="$d_rps" -v vp="$v_p99" -v np="$n_p99" -v c="$conns" \
    -v vc="$v_cpu" -v nc="$n_cpu" \
    'BEGIN { printf "%-6s ratios: velkor/nginx %.2f  velkor/direct %.2f  p99 velkor/nginx %.2f  cpu/req velkor/nginx %.2f\n", c, v/n, v/d, vp/np, vc/nc }'
done
awk -v v="$(cat "$work/relay.rss")" -v n="$(cat "$work/nginx.rss")" \
  'BEGIN { printf "peak RSS under 64 connections: velkor %.1f MB, nginx (master + workers) %.1f MB\n", v/1024, n/1024 }'
