#!/usr/bin/env bash
# Start-up under Xvfb: the time from launch until the window is mapped, until it first
# shows the page's gold, and until the page is drawn (its dark blue switch button shows), for a bare GTK + WebKitGTK window
# loading a one-file page (bare_window) and for Velkor with its control page, in
# alternating rounds of one run each, every run with a fresh home (a cold web-view cache).
# Prints each run and the medians.
#
#   bench/startup/startup.sh [BUILD_DIR] [ROUNDS] [VELKOR]
#
# VELKOR is the program to start (default: BUILD_DIR's), for comparing two builds of it.
# BUILD_DIR defaults to build/release (cmake --preset release && cmake --build --preset
# release builds bare_window, velkor and x11_frame_colours). Velkor's server listens on a
# free port of 127.0.0.1; every process ends when the script ends.
set -euo pipefail

top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/bench/run_helpers.sh"
build=${1:-$top/build/release}
rounds=${2:-5}
bare=$build/bench/startup/bare_window
velkor=${3:-$build/src/velkor}
watcher=$build/tests/support/x11/x11_frame_colours
for bin in "$bare" "$velkor" "$watcher"; do
  [ -x "$bin" ] || { echo "missing $bin: build the release preset first" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "Xvfb missing: run scripts/setup" >&2; exit 1; }
work=$run_work

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
track $!
wait_for_line "$work/display" .
display=:$(head -n1 "$work/display")

gold=ecb966
blue=0d47a1
# A point of plain background left of the card, and one of the active switch button.
watch_point=20,300
button_point=545,420

# One cold start: prints "mapped first_gold drawn" in ms since launch ("-" when missing).
run_once() {  # name window_title command...
  local name=$1 title=$2 home
  shift 2
  home=$(mktemp -d "$work/home.XXXX")
  mkdir -m 700 "$home/runtime"
  env -i PATH="$PATH" DISPLAY="$display" HOME="$home" LANG=C.UTF-8 GDK_BACKEND=x11 \
    NO_AT_BRIDGE=1 XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" \
    "$watcher" "$title" 60 "$watch_point" "$button_point=$blue" >"$work/$name.frames" &
  local watch_pid=$!
  env -i PATH="$PATH" DISPLAY="$display" HOME="$home" LANG=C.UTF-8 GDK_BACKEND=x11 \
    NO_AT_BRIDGE=1 XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config" VELKOR_PORT="$(free_port)" \
    "$@" >/dev/null 2>"$work/$name.err" &
  local program=$!
  wait "$watch_pid" || true
  kill "$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
  awk -v gold="$gold" '
    function byte(text, at) {
      hex = "0123456789abcdef"
      return (index(hex, substr(text, at, 1)) - 1) * 16 + index(hex, substr(text, at + 1, 1)) - 1
    }
    function near(a, b,   i, d) {
      for (i = 1; i <= 5; i += 2) {
        d = byte(a, i) - byte(b, i)
        if (d > 6 || d < -6) return 0
      }
      return 1
    }
    /^window/ { mapped = $2 }
    /^colour/ && first == "" && near($3, gold) { first = $2 }
    /^drawn/ { drawn = $2 }
    END { printf "%s %s %s\n", mapped == "" ? "-" : mapped, first == "" ? "-" : first,
                               drawn == "" ? "-" : drawn }' "$work/$name.frames"
}

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print v[int((NR + 1) / 2)] }'; }

echo "cold starts under Xvfb, $rounds rounds; ms since launch"
printf "%-6s %-7s %8s %11s %8s\n" round target mapped first-gold drawn
: >"$work/bare.all"
: >"$work/velkor.all"
for round in $(seq "$rounds"); do
  read -r m f d < <(run_once bare bare-window "$bare" 30)
  printf "%-6s %-7s %8s %11s %8s\n" "$round" bare "$m" "$f" "$d"
  echo "$m $f $d" >>"$work/bare.all"
  read -r m f d < <(run_once velkor velkor "$velkor")
  printf "%-6s %-7s %8s %11s %8s\n" "$round" velkor "$m" "$f" "$d"
  echo "$m $f $d" >>"$work/velkor.all"
done
for target in bare velkor; do
  printf "%-6s %-7s %8s %11s %8s\n" median "$target" \
    "$(awk '{print $1}' "$work/$target.all" | median)" \
    "$(awk '{print $2}' "$work/$target.all" | median)" \
    "$(awk '{print $3}' "$work/$target.all" | median)"
done
