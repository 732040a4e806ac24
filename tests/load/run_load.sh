#!/usr/bin/env bash
# Load, slow clients and memory of the relay on loopback (not in CI: minutes, thousands of
# sockets). Starts the relay alone (relay_for_bench, relay enabled towards 127.0.0.1), nginx
# as the robot's HTTP service (it answers each request with its own target, and passes
# /ws/ to ws_echo.py, the robot's WebSocket service), then runs http_load.py's steps.
#
#   tests/load/run_load.sh [BUILD_DIR] [step ...]     steps: idle forward status h2load slow idle10k
#
# RELAY_NOFILE=N starts the relay with a soft descriptor limit of N (the hard limit as it
# is), as a desktop session starts it; idle10k wants RELAY_NOFILE=1024.
#
# BUILD_DIR defaults to build/release (cmake --preset release && cmake --build --preset
# release). Every process listens on 127.0.0.1 only and stops when the script ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
source "$top/bench/run_helpers.sh"
build=${1:-$top/build/release}
shift || true
find_relay "$build"
find_nginx

# Thousands of sockets in the relay, nginx and the clients.
ulimit -n "$(ulimit -Hn)"

work=$run_work
robot_port=$(free_port)
echo_port=$(free_port)
lifetime=3600  # seconds; every helper ends by itself after this

/usr/bin/python3 "$here/ws_echo.py" "$echo_port" "$lifetime" >"$work/echo.out" 2>&1 &
track $!

mkdir -p "$work/robot"
cat >"$work/robot/nginx.conf" <<EOF
daemon off;
worker_processes 2;
pid $work/robot/nginx.pid;
error_log $work/robot/error.log;
worker_rlimit_nofile 16384;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/robot;
  proxy_temp_path $work/robot;
  fastcgi_temp_path $work/robot;
  uwsgi_temp_path $work/robot;
  scgi_temp_path $work/robot;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$robot_port backlog=4096;
    location / { default_type text/plain; return 200 "\$request_uri"; }
    location /ws/ {
      proxy_pass http://127.0.0.1:$echo_port;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 3600s;
    }
  }
}
EOF
"$nginx_bin" -p "$work/robot" -c "$work/robot/nginx.conf" &
track $!

relay_limit=()
[ -n "${RELAY_NOFILE:-}" ] && relay_limit=(prlimit "--nofile=$RELAY_NOFILE:$(ulimit -Hn)")
start_relay "$robot_port" "$lifetime" "${relay_limit[@]}"

wait_for_http "$robot_port"
wait_for_http "$relay_port"
wait_for_line "$work/echo.out" listening

echo "relay: $(cat "$work/relay.out"); $(nproc) cores; fd limit $(ulimit -n)"
/usr/bin/python3 "$here/http_load.py" "$relay_port" "$relay_pid" "$@"
if [ -s "$work/relay.err" ]; then
  echo "relay's standard error (last lines):"
  tail -n 5 "$work/relay.err"
fi
