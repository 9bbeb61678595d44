#!/usr/bin/env bash
# Idle cost of the daemon: one daemon registered with a test directory server inside a private
# network namespace (nothing leaves the machine), left alone; after it settles, its resident
# memory and the share of one core it used over SECONDS. Goals: at most 20 MB and 0.5 %.
# Usage: bench/idle.sh BUILD_DIR [SECONDS]   (30 unless given)
# TOLVA_IDLE_WRAP, when set, is a command the daemon runs under (bench/idle_order.sh's profiler).
set -u
build="$(cd "$1" && pwd)"
seconds="${2:-30}"
tolva="$build/bin/tolva"
testdir="$build/bin/tolva-testdir"
source "$(dirname "$0")/../e2e/netns_prelude.sh"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9

"$testdir" --dir "$work/srv" --port 31150 >"$work/srv.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/srv.out" ] && break; sleep 0.1; done
fp=$(head -1 "$work/srv.out")
mkdir -m 700 "$work/a"
printf '{"server":"127.0.0.1:31150","server_fp":"%s","port":40320}\n' "$fp" >"$work/a/tolva.json"
${TOLVA_IDLE_WRAP:-} "$tolva" --dir "$work/a" >"$work/a.log" 2>&1 &
daemon=$!
pids+=("$daemon")
for _ in $(seq 600); do grep -q "tolva 起来了" "$work/a.log" && break; sleep 0.1; done
grep -q "tolva 起来了" "$work/a.log" || {
  echo "the daemon did not start"
  cat "$work/a.log"
  exit 1
}
sleep 5

# utime + stime of the whole process (every thread), in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$daemon/stat"; }
t0=$(cpu_ticks)
sleep "$seconds"
t1=$(cpu_ticks)
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon/status")
hz=$(getconf CLK_TCK)
awk -v r="$rss_kb" -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$seconds" 'BEGIN {
  printf "idle daemon: rss %.1f MiB, cpu %.2f %% of one core over %d s (goals: 20 MB, 0.5 %%)\n",
    r / 1024, (b - a) / hz / s * 100, s
}'
