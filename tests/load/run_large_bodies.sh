#!/usr/bin/env bash
# 1 GiB each way and an endless reply through the relay (not in CI: minutes, GiBs on
# loopback). Starts the relay alone (relay_for_bench) towards a robot that
# large_bodies.py serves on 127.0.0.1, then runs large_bodies.py's steps.
#
#   tests/load/run_large_bodies.sh [BUILD_DIR] [step ...]    steps: reply upload endless
#
# VELKOR_RELAY_VMEM_KB, when set, caps the relay's address space (prlimit --as), so that a relay
# that holds whole bodies fails instead of filling the machine.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
source "$top/bench/run_helpers.sh"
build=${1:-$top/build/release}
shift || true
find_relay "$build"

robot_port=$(free_port)
relay_limit=()
[ -n "${VELKOR_RELAY_VMEM_KB:-}" ] && relay_limit=(prlimit "--as=$((VELKOR_RELAY_VMEM_KB * 1024))")
start_relay "$robot_port" 3600 "${relay_limit[@]}"
wait_for_http "$relay_port"
/usr/bin/python3 "$here/large_bodies.py" "$relay_port" "$relay_pid" "$robot_port" "$@"
kill -0 "$relay_pid" 2>/dev/null && echo "relay alive at the end" || echo "relay GONE at the end"
if [ -s "$run_work/relay.err" ]; then
  echo "relay's standard error (last lines):"
  tail -n 5 "$run_work/relay.err"
fi
