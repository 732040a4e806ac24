#!/usr/bin/env bash
# 1 GiB each way and an endless reply through the relay (not in CI: minutes, GiBs on
# loopback). Starts the relay alone (relay_for_bench) towards a robot that
# large_bodies.py serves on 127.0.0.1, then runs large_bodies.py's steps.
#
#   tests/load/run_large_bodies.sh [BUILD_DIR] [step ...]    steps: reply upload endless
#
# VELKOR_RELAY_VMEM_KB, when set, caps the relay's address space (ulimit -v), so that a relay
# that holds whole bodies fails instead of filling the machine.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build/release}
shift || true
relay_bin=$build/bench/server/relay_for_bench
[ -x "$relay_bin" ] || { echo "missing $relay_bin: build the release preset first" >&2; exit 1; }

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
robot_port=$(free_port)
relay_port=$(free_port)
work=$(mktemp -d)
(
  if [ -n "${VELKOR_RELAY_VMEM_KB:-}" ]; then ulimit -v "$VELKOR_RELAY_VMEM_KB"; fi
  ROBOT_PORT_LOCALHOST=$robot_port exec "$relay_bin" "$relay_port" 3600
) >"$work/relay.out" 2>"$work/relay.err" &
relay_pid=$!
trap 'kill $relay_pid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$relay_port/" && break
  sleep 0.1
done
/usr/bin/python3 "$here/large_bodies.py" "$relay_port" "$relay_pid" "$robot_port" "$@"
kill -0 "$relay_pid" 2>/dev/null && echo "relay alive at the end" || echo "relay GONE at the end"
if [ -s "$work/relay.err" ]; then
  echo "relay's standard error (last lines):"
  tail -n 5 "$work/relay.err"
fi
