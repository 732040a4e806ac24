#!/usr/bin/env bash
# Two builds side by side: runs the HTTP forwarding and the WebSocket round-trip benchmarks
# for each build in turn, alternating for ROUNDS rounds, so that both meet the same machine.
# Prints each run's ratio lines under the build's name; the full outputs stay in OUT_DIR.
#
#   bench/compare_builds.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [SECONDS_PER_RUN] [OUT_DIR]
#
# Each build is a release build directory (cmake --preset release). Everything runs on
# loopback and stops by itself.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
before=${1:?before build}
after=${2:?after build}
rounds=${3:-3}
seconds=${4:-3}
out=${5:-$(mktemp -d)}
mkdir -p "$out"
echo "cores: $(nproc) allowed; $rounds rounds, ${seconds}s per run; outputs in $out"

for round in $(seq 1 "$rounds"); do
  for side in before after; do
    build=$before
    [ "$side" = after ] && build=$after
    http=$out/http-$side-$round.txt
    ws=$out/ws-$side-$round.txt
    "$top/bench/server/http_forward.sh" "$build" "$seconds" >"$http" 2>&1
    "$top/bench/websocket/ws_relay.sh" "$build" "$seconds" >"$ws" 2>&1
    echo "== round $round, $side ($build)"
    grep -E 'ratios|peak RSS|velkor +[0-9]' "$http" || tail -3 "$http"
    grep -E '^[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ ' "$ws" || tail -3 "$ws"
    grep -E 'velkor|nginx' "$ws" | grep -v '^proxy' || true
  done
done
