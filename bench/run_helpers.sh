# Shared by the load and benchmark scripts (bench/, tests/load): a work folder with a
# clean-up trap that ends every started process, free loopback ports, nginx, the split of
# this machine's cores between the proxies and the load, and what a process costs (CPU,
# context switches, system calls, memory). Source it; it sets no shell options itself.

run_work=$(mktemp -d)
run_pids=()

run_cleanup() {
  local pid
  for pid in "${run_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run_work"
}
trap run_cleanup EXIT

# Remembers a started process, which the trap ends.
track() { run_pids+=("$1"); }

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Sets nginx_bin, or ends the script.
find_nginx() {
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx_bin" ] || { echo "nginx missing: run scripts/setup" >&2; exit 1; }
}

# Sets relay_bin to the headless relay of the build folder BUILD, or ends the script.
find_relay() {  # build
  relay_bin=$1/bench/server/relay_for_bench
  [ -x "$relay_bin" ] || { echo "missing $relay_bin: build the release preset first" >&2; exit 1; }
}

# Starts the relay on a free port towards a robot on ROBOT_PORT for LIFETIME seconds, behind
# the launcher given after them, if any (taskset, prlimit). Its output goes to relay.out and
# relay.err in the work folder. Sets relay_port and relay_pid.
start_relay() {  # robot_port lifetime [launcher...]
  local robot_port=$1 lifetime=$2
  shift 2
  relay_port=$(free_port)
  ROBOT_PORT_LOCALHOST=$robot_port "$@" "$relay_bin" "$relay_port" "$lifetime" \
    >"$run_work/relay.out" 2>"$run_work/relay.err" &
  relay_pid=$!
  track "$relay_pid"
}

# Waits (bounded) until something answers HTTP on 127.0.0.1:PORT.
wait_for_http() {  # port
  local _
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# Waits (bounded) until 127.0.0.1:PORT accepts a connection.
wait_for_port() {  # port
  local _
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# Waits (bounded) until FILE holds a line matching PATTERN.
wait_for_line() {  # file pattern
  local _
  for _ in $(seq 200); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "no line matching '$2' in $1" >&2
  return 1
}

# Splits the cores this script may run on: the first half (at least one) for the proxies
# under test, both on the same cores; the rest for the backend and the load generator
# (the same cores when there is only one). Sets proxy_cores/proxy_count and
# load_cores/load_count (cores as taskset lists).
split_cores() {
  read -r proxy_cores proxy_count load_cores load_count < <(/usr/bin/python3 -c '
import os
cores = sorted(os.sched_getaffinity(0))
half = max(1, len(cores) // 2)
proxy, load = cores[:half], cores[half:] or cores[:half]
print(",".join(map(str, proxy)), len(proxy), ",".join(map(str, load)), len(load))')
}

# The processes of an nginx master and its workers.
nginx_processes() {  # master pid
  echo "$1" $(pgrep -P "$1" | tr '\n' ' ')
}

# CPU time (user + system) in clock ticks of all threads of PIDS, children already reaped
# not included.
cpu_ticks() {  # pids...
  local pid total=0 fields
  for pid in "$@"; do
    # After the command name: the state is the first field, utime the 12th, stime the 13th.
    read -ra fields < <(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    total=$((total + fields[11] + fields[12]))
  done
  echo "$total"
}

# Resident memory in KiB of PIDS together.
rss_kib() {  # pids...
  local pid total=0 value
  for pid in "$@"; do
    value=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# Context switches (voluntary + involuntary) of every thread of PIDS so far.
context_switches() {  # pids...
  local pid
  for pid in "$@"; do cat /proc/"$pid"/task/*/status 2>/dev/null; done |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {total += $2} END {print total + 0}'
}

# Whether perf can count the scheduler's and the system-call tracepoints here.
perf_usable() {
  command -v perf >/dev/null &&
    perf stat -x, -e context-switches,raw_syscalls:sys_enter true >/dev/null 2>&1
}

# Runs COMMAND (the load) while counting what PIDS do meanwhile; COMMAND's output goes to
# standard output. Writes "cpu_ticks context_switches syscalls" to OUT; syscalls is "-" when
# neither perf nor strace can count them.
count_during() {  # out pids(comma-separated) command...
  local out=$1 pids=$2
  shift 2
  local list=${pids//,/ }
  local ticks_before switches_before ticks_after switches syscalls
  ticks_before=$(cpu_ticks $list)
  if perf_usable; then
    # perf counts until it is interrupted: COMMAND may be a shell function.
    perf stat -x, -o "$out.perf" -e context-switches,raw_syscalls:sys_enter -p "$pids" &
    local counter=$!
    sleep 0.2  # perf attaches
    "$@"
    kill -INT "$counter" 2>/dev/null || true
    wait "$counter" 2>/dev/null || true
    switches=$(awk -F, '$3 == "context-switches" {print $1}' "$out.perf")
    syscalls=$(awk -F, '$3 == "raw_syscalls:sys_enter" {print $1}' "$out.perf")
  else
    switches_before=$(context_switches $list)
    syscalls=-
    if command -v strace >/dev/null; then
      local attach=()
      for pid in $list; do attach+=(-p "$pid"); done
      strace -c -f -o "$out.strace" "${attach[@]}" 2>/dev/null &
      local tracer=$!
      "$@"
      kill -INT "$tracer" 2>/dev/null || true
      wait "$tracer" 2>/dev/null || true
      syscalls=$(awk '/^100.00/ {print $4}' "$out.strace" 2>/dev/null)
      syscalls=${syscalls:--}
    else
      "$@"
    fi
    switches=$(($(context_switches $list) - switches_before))
  fi
  ticks_after=$(cpu_ticks $list)
  echo "$((ticks_after - ticks_before)) $switches $syscalls" >"$out"
}

# Prints "cpu_us_per_op switches_per_op syscalls_per_op" from a count_during file and the
# number of operations (requests, round trips) done meanwhile.
per_operation() {  # counts_file operations
  local ticks switches syscalls
  read -r ticks switches syscalls <"$1"
  awk -v t="$ticks" -v s="$switches" -v c="$syscalls" -v n="$2" -v hz="$(getconf CLK_TCK)" '
    BEGIN {
      if (n <= 0) { print "- - -"; exit }
      printf "%.1f %.2f %s\n", t / hz * 1e6 / n, s / n, (c == "-" ? "-" : sprintf("%.2f", c / n))
    }'
}

# The highest resident memory (KiB) of PIDS, sampled every 0.2 s for SECONDS, written to OUT.
sample_peak_rss() {  # out seconds pids...
  local out=$1 seconds=$2 peak=0 value _
  shift 2
  for _ in $(seq $((seconds * 5))); do
    value=$(rss_kib "$@")
    [ "$value" -gt "$peak" ] && peak=$value
    sleep 0.2
  done
  echo "$peak" >"$out"
}
