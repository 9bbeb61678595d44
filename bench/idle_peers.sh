#!/usr/bin/env bash
# Idle cost of a daemon that serves many peers: PEERS peer nodes (tolva-peers, each from an
# address of its own) connect, prove a key, forward one short stream and then stay connected
# with nothing to say. After SETTLE seconds (past the 45 s after which connections count as
# idle) the daemon's share of one core and the UDP datagrams per peer and second in the
# namespace are taken over SECONDS; beside it, a private sshd holding as many idle `ssh -N`
# sessions over the same window. Everything runs in a private network namespace.
# Usage: bench/idle_peers.sh BUILD_DIR [PEERS] [SECONDS] [SETTLE]   (100, 30, 50 unless given)
set -u
build="$(cd "$1" && pwd)"
count="${2:-100}"
seconds="${3:-30}"
settle="${4:-50}"
tolva="$build/bin/tolva"
testdir="$build/bin/tolva-testdir"
peers="$build/testsupport/tolva-peers"
[ -x "$peers" ] || peers="$build/bin/tolva-peers"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../e2e/netns_prelude.sh"
source "$here/private_sshd.sh"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

wait_for() {  # file pattern seconds
  for _ in $(seq $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

"$testdir" --dir "$work/srv" --port 31190 >"$work/srv.out" 2>/dev/null &
pids+=($!)
wait_for "$work/srv.out" . 5 || {
  echo "the directory server did not start"
  exit 1
}
fp_srv=$(head -1 "$work/srv.out")
mkdir -m 700 "$work/d"
"$peers" keys --first 0 --count "$count" >"$work/d/authorized_keys"
printf '{"server":"127.0.0.1:31190","server_fp":"%s","port":40390}\n' "$fp_srv" \
  >"$work/d/tolva.json"
"$tolva" --dir "$work/d" >"$work/d.log" 2>&1 &
daemon=$!
pids+=("$daemon")
wait_for "$work/d.log" "tolva 起来了" 60 || {
  echo "the daemon did not start: $(tail -5 "$work/d.log")"
  exit 1
}
"$peers" echo 127.0.0.1:40710 >"$work/echo.out" 2>&1 &
pids+=($!)
wait_for "$work/echo.out" ready 5 || {
  echo "echo server: $(cat "$work/echo.out")"
  exit 1
}
fp=$(python3 "$here/../e2e/ctl_client.py" req "$work/d/tolva.sock" '{"op":"status"}' |
  python3 -c 'import json,sys; print(json.loads(sys.stdin.readline())["fp"])')
# Long enough for sshd's sessions to come up too; the peers are ended at exit.
hold=$((settle + seconds + 900))
"$peers" run 127.0.0.1:40390 --pin "$fp" --dir "$work/peers" --fwd 127.0.0.1:40710 \
  --first 0 --count "$count" --streams 1 --bytes 1024 --hold "$hold" \
  >"$work/peers.out" 2>"$work/peers.err" &
peers_pid=$!
pids+=($!)
for _ in $(seq 1200); do
  [ "$(grep -c holding "$work/peers.out")" -ge "$count" ] && break
  sleep 0.1
done
held=$(grep -c holding "$work/peers.out")
[ "$held" -ge "$count" ] || {
  echo "only $held of $count peers connected: $(tail -3 "$work/peers.err")"
  exit 1
}

# The reference: as many idle sessions to a private sshd, watched over the same window.
ssh_note="sshd: not measured"
sshd_pid=""
mkdir -p "$work/ssh"
if start_private_sshd "$work/ssh" 2290 >"$work/sshd.why" 2>&1; then
  sshd_pid=${pids[-1]}
  # A few at a time: sshd drops connections beyond its MaxStartups that wait for their login.
  for n in $(seq "$count"); do
    ssh "${ssh_opts[@]}" -o ServerAliveInterval=0 -N -p 2290 root@127.0.0.1 \
      </dev/null >/dev/null 2>&1 &
    pids+=($!)
    if [ $((n % 5)) = 0 ]; then
      for _ in $(seq 100); do
        [ "$(ss -Htn state established '( sport = :2290 )' | wc -l)" -ge "$n" ] && break
        sleep 0.1
      done
    fi
  done
else
  ssh_note="sshd: $(cat "$work/sshd.why")"
fi

sleep "$settle"

# utime + stime of a process and, for sshd, of its session children, in clock ticks.
ticks_of() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
tree_ticks() {
  local sum=0 p
  for p in "$@"; do sum=$((sum + $(ticks_of "$p"))); done
  echo "$sum"
}
descendants() {
  local c
  echo "$1"
  for c in $(pgrep -P "$1"); do descendants "$c"; done
}
sshd_tree() { [ -n "$sshd_pid" ] && descendants "$sshd_pid" | tr '\n' ' '; }
# Datagrams received in the namespace: each one between the daemon and a peer counted once.
udp() { awk '/^Udp:/ && $2 ~ /^[0-9]+$/ { print $2 }' /proc/net/snmp; }
s_pids=$(sshd_tree)
sessions=$(pgrep -P "${sshd_pid:-0}" | wc -l)
t0=$(ticks_of "$daemon")
# shellcheck disable=SC2086
s0=$(tree_ticks $s_pids)
u0=$(udp)
sleep "$seconds"
t1=$(ticks_of "$daemon")
# shellcheck disable=SC2086
s1=$(tree_ticks $s_pids)
u1=$(udp)
rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$daemon/status")
s_rss=0
for p in $s_pids; do s_rss=$((s_rss + $(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status"))); done
hz=$(getconf CLK_TCK)
kill -0 "$daemon" 2>/dev/null || {
  echo "the daemon ended: $(tail -5 "$work/d.log")"
  exit 1
}
kill -0 "$peers_pid" 2>/dev/null && ! grep -q '"peers"' "$work/peers.out" || {
  echo "the peers left before the end: $(tail -3 "$work/peers.err")"
  exit 1
}
awk -v r="$rss_kb" -v a="$t0" -v b="$t1" -v hz="$hz" -v s="$seconds" -v n="$count" \
  -v u0="$u0" -v u1="$u1" 'BEGIN {
  printf "idle daemon with %d peers: cpu %.2f %% of one core, rss %.1f MiB, %.2f udp datagrams" \
    " per peer per second (both ways) over %d s (goal 1 %%)\n",
    n, (b - a) / hz / s * 100, r / 1024, (u1 - u0) / n / s, s
}'
echo "connections the daemon counts as idle: $(grep -c '秒没有数据' "$work/d.log")" \
  "(entered) and busy again: $(grep -c '有数据了' "$work/d.log")"
if [ -n "$sshd_pid" ]; then
  awk -v r="$s_rss" -v a="$s0" -v b="$s1" -v hz="$hz" -v s="$seconds" -v k="$sessions" 'BEGIN {
    printf "sshd with %d sessions: cpu %.2f %% of one core, rss %.1f MiB\n",
      k, (b - a) / hz / s * 100, r / 1024
  }'
else
  echo "$ssh_note"
fi
