#!/usr/bin/env bash
# One daemon under a hundred peers in a private network namespace: each peer sends from an
# address of its own, proves a key of the daemon's authorized_keys and forwards ten streams to an
# echo server, every byte checked on its way back; a fifth of them are killed (SIGKILL) halfway.
# The daemon stays up, answers every status throughout (how fast is printed, not judged: a loaded
# machine is slower), and its memory and descriptors come back to within 10 % of their idle
# values once the peers are gone. Mode "loss" drops one packet in ten to and from the peers
# (iptables statistic match).
set -u
mode="$1"
tolva="$2"
testdir="$3"
peers="$4"
client="$(dirname "$0")/ctl_client.py"
watch="$(dirname "$0")/daemon_watch.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

groups=10        # processes
per_group=10     # peers in each
killed_groups=2  # the first ones: killed halfway
streams=10
bytes=$((1 << 20))
idle_secs=6 # the peers' idle time-out: a killed peer's connection ends this long after it went

if [ "$mode" = loss ]; then
  for dir in -s -d; do
    iptables -A INPUT "$dir" 127.1.0.0/16 -m statistic --mode random --probability 0.1 -j DROP ||
      {
        echo "SKIP: no iptables statistic match here"
        exit 77
      }
  done
fi

start_directory 31170
mkdir -p -m 700 "$work/d"
"$peers" keys --first 0 --count $((groups * per_group + 1)) >"$work/d/authorized_keys"
start d 40370 主机
fp=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["fp"])' "$(req d '{"op":"status"}')")
"$peers" echo 127.0.0.1:40700 >"$work/echo.out" 2>&1 &
pids+=($!)
wait_for "$work/echo.out" ready 5 || fail "echo server: $(cat "$work/echo.out")"

read -r cold_rss cold_fds < <(python3 "$watch" idle "$pid_d")
# The idle values of a daemon in service: a first peer has come and gone (its code paged in, its
# libraries set up) and the heap has been trimmed after it (3 s, then 5 s after a departure).
"$peers" run 127.0.0.1:40370 --pin "$fp" --dir "$work/peers" --fwd 127.0.0.1:40700 \
  --first $((groups * per_group)) --count 1 --streams $streams --bytes $bytes \
  --idle $idle_secs >"$work/first.out" 2>&1 || fail "the first peer: $(cat "$work/first.out")"
sleep 10
read -r idle_rss idle_fds < <(python3 "$watch" idle "$pid_d")
python3 "$watch" sample "$work/d/tolva.sock" "$pid_d" "$work/stop" >"$work/watch.out" &
watcher=$!

started=$(date +%s.%N)
group_pids=()
for g in $(seq 0 $((groups - 1))); do
  "$peers" run 127.0.0.1:40370 --pin "$fp" --dir "$work/peers" --fwd 127.0.0.1:40700 \
    --first $((g * per_group)) --count $per_group --streams $streams --bytes $bytes \
    --idle $idle_secs >"$work/g$g.out" 2>"$work/g$g.err" &
  group_pids+=($!)
  pids+=($!)
done
for g in $(seq 0 $((killed_groups - 1))); do
  wait_for "$work/g$g.out" midway 120 || fail "group $g never got halfway: $(cat "$work/g$g.err")"
  kill -KILL "${group_pids[$g]}"
done
for g in $(seq $killed_groups $((groups - 1))); do
  wait "${group_pids[$g]}" || fail "group $g: $(tail -1 "$work/g$g.out") $(tail -3 "$work/g$g.err")"
done
finished=$(date +%s.%N)
kill -0 "$pid_d" 2>/dev/null || fail "the daemon ended under the peers: $(tail -5 "$work/d.log")"

# Every peer that was not killed echoed every stream; the killed ones at least began.
python3 - "$work" $groups $killed_groups $((per_group * streams)) <<'PY' || fail "peer results"
import json, sys
work, groups, killed, want = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
retries = 0
for g in range(killed, groups):
    last = json.loads(open(f"{work}/g{g}.out").read().splitlines()[-1])
    assert last["streams_ok"] == want and not last["errors"], (g, last)
    retries += last["connect_retries"]
print(f"connections refused by the caps and tried again: {retries}")
PY

# What the daemon keeps of each peer (its peer memory, connection log, admissions: about 3 kB)
# lands all over the heap the load grew, and holds those pages: 48 kB a peer are allowed for it.
python3 "$watch" settle "$pid_d" "$idle_rss" "$idle_fds" $((idle_secs + 20)) \
  $((groups * per_group * 48)) >"$work/settle.out" ||
  fail "memory or descriptors not back to idle: idle ${idle_rss} kB, ${idle_fds} fds; after $(cat "$work/settle.out")"
touch "$work/stop"
wait "$watcher"
python3 - "$(cat "$work/watch.out")" <<'PY' || fail "status while under the peers: $(cat "$work/watch.out")"
import json, sys
w = json.loads(sys.argv[1])
assert not w["failures"] and w["samples"] > 0, w
PY
kill -0 "$pid_d" 2>/dev/null || fail "the daemon ended: $(tail -5 "$work/d.log")"
echo "many peers ($mode): peers $(awk "BEGIN {printf \"%.1f\", $finished - $started}") s;" \
  "fresh ${cold_rss} kB, ${cold_fds} fds; idle ${idle_rss} kB, ${idle_fds} fds; under load $(cat "$work/watch.out");" \
  "after $(cat "$work/settle.out")"
[ $failed = 0 ] && echo "tolva many peers ($mode): all checks passed"
exit $failed
