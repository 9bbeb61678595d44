#!/usr/bin/env bash
# Relayed connections inside a private network namespace, each part with its own directory:
# 1. the direct path between two nodes dropped: a dial by ID goes through the server's relay;
# 2. an external relay on UDP: the dial takes it; when it stops forwarding during a transfer,
#    both sides move to the main relay and the transfer completes;
# 3. an external relay granted with only a TCP endpoint behind an HTTP CONNECT proxy
#    (tinyproxy): the relay link goes through the proxy and the dial takes it.
set -u
harness="$1"
testdir="$2"

source "$(dirname "$0")/netns_lib.sh"
# Starts a directory in $work/$1 with the remaining options and sets $server_fp.
start_dir() {  # name testdir-options...
  local name="$1"
  shift
  "$testdir" --dir "$work/$name" "$@" >"$work/$name.out" 2>"$work/$name.err" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/$name.out" ] && break
    sleep 0.1
  done
  server_fp=$(head -1 "$work/$name.out")
  [ ${#server_fp} = 64 ] || fail "$name did not start: $(cat "$work/$name.err")"
}
config() {  # dir udp-port
  mkdir -p "$1"
  printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s"\n}\n' "$2" "$server_fp" \
    >"$1/tolva.json"
}
# Starts node B (serve on a fixed port) in directory $1 and sets $b_id once it is welcomed.
start_b() {  # dir port [drop-file]
  if [ -n "${3:-}" ]; then
    TOLVA_TEST_DROP="$3" "$harness" serve --dir "$1" --port "$2" >"$1.out" 2>"$1.err" &
  else
    "$harness" serve --dir "$1" --port "$2" >"$1.out" 2>"$1.err" &
  fi
  pids+=($!)
  b_id=
  if wait_for "$1.err" "服务器认了" 10; then
    wait_for "$1/id" . 5  # the welcome is logged just before the ID is saved
    b_id=$(cat "$1/id")
  else
    fail "B in $1 not welcomed: $(cat "$1.err")"
  fi
}
# Every address of this namespace with the port, in the drop filter's form.
addrs_with_port() {  # port
  ip -o addr show | awk -v port="$1" '{ split($4, a, "/")
    if ($3 == "inet6") print "[" a[1] "]:" port; else print a[1] ":" port }'
}
# The port of a node's socket, from its "本机 UDP [::]:PORT" line.
own_port() {  # stderr-file
  sed -n 's/.*本机 UDP .*:\([0-9]*\)，指纹.*/\1/p' "$1" | head -1
}
check_echo() {  # what output bytes
  case "$2" in
    *'"bytes":'"$3"*'"datagram":3'*'"id":"'"$b_id"'"'*'"ok":true'*) ;;
    *) fail "$1: echo printed '$2'" ;;
  esac
}

# ---- 1. The direct path dropped both ways ------------------------------------------------------
p1="$work/p1"
mkdir -p "$p1"
start_dir dir1 --port 31400
config "$p1/a" 31400
config "$p1/b" 31400
: >"$p1/b.drop"
start_b "$p1/b" 40401 "$p1/b.drop"
# A's filter alone cuts every direct datagram between the two (it drops both to and from B's
# addresses); B's gets A's addresses as soon as A's port is known.
addrs_with_port 40401 >"$p1/a.drop"
# The premise: a plain direct dial to B under the same filter gets nowhere. It runs beside the
# rest and is checked at the end.
direct_to=(127.0.0.1:40401 '[::1]:40401')
direct_pids=()
for i in 0 1; do
  TOLVA_TEST_DROP="$p1/a.drop" "$harness" echo --dir "$p1/direct$i" "${direct_to[$i]}" \
    >"$p1/direct$i.out" 2>"$p1/direct$i.err" &
  pids+=($!)
  direct_pids+=($!)
done
TOLVA_TEST_DROP="$p1/a.drop" timeout 30 "$harness" echo --dir "$p1/a" "$b_id" \
  --bytes 1048576 --datagram 3 >"$p1/a.out" 2>"$p1/a.err" &
a_pid=$!
pids+=($a_pid)
wait_for "$p1/a.err" "本机 UDP" 5 && addrs_with_port "$(own_port "$p1/a.err")" >"$p1/b.drop"
wait $a_pid
rc=$?
[ $rc = 0 ] || fail "1. dial by ID with the direct path dropped rc=$rc: $(tail -n 3 "$p1/a.err")"
check_echo "1. direct path dropped" "$(cat "$p1/a.out")" 1048576
grep -q "连上 $b_id（.*）：经服务器，" "$p1/a.err" || fail "1. A's dial line: $(cat "$p1/a.err")"

# ---- 2. An external relay on UDP --------------------------------------------------------------
p2="$work/p2"
mkdir -p "$p2"
start_dir dir2 --port 31410 --relay-udp 31411 --relay-name udprelay
config "$p2/a" 31410
config "$p2/b" 31410
# The direct path is cut as in 1: otherwise punching moves the traffic off the relay.
addrs_with_port 40411 >"$p2/drop"
start_b "$p2/b" 40411 "$p2/drop"
relay_line="：经外置中继 udprelay/udp 127.0.0.1:31411，"
TOLVA_TEST_DROP="$p2/drop" timeout 30 "$harness" echo --dir "$p2/a" "$b_id" \
  --bytes 1048576 --datagram 3 >"$p2/a.out" 2>"$p2/a.err"
rc=$?
[ $rc = 0 ] || fail "2. dial over the UDP relay rc=$rc: $(tail -n 3 "$p2/a.err")"
check_echo "2. UDP relay" "$(cat "$p2/a.out")" 1048576
grep -q "连上 $b_id（.*）$relay_line" "$p2/a.err" || fail "2. A's dial line: $(cat "$p2/a.err")"

# The relay stops forwarding in the middle of a transfer: the file that both nodes read gets the
# relay's address (each node reads it within a second). The loopback's rate is capped so that the
# transfer is sure to outlast that second, whatever the build.
bytes=6291456
if ! tc qdisc add dev lo root tbf rate 80mbit burst 256kb latency 100ms 2>"$work/tc.err"; then
  echo "note: no rate cap on the loopback ($(cat "$work/tc.err")): a longer transfer instead"
  bytes=67108864
fi
TOLVA_TEST_DROP="$p2/drop" timeout 60 "$harness" echo --dir "$p2/a" "$b_id" \
  --bytes $bytes --datagram 3 >"$p2/long.out" 2>"$p2/long.err" &
a_pid=$!
pids+=($a_pid)
if wait_for "$p2/long.err" "连上 $b_id（.*）$relay_line" 10; then
  echo 127.0.0.1:31411 >>"$p2/drop"
else
  fail "2. second dial not over the UDP relay: $(cat "$p2/long.err")"
fi
wait $a_pid
rc=$?
tc qdisc del dev lo root 2>/dev/null
[ $rc = 0 ] || fail "2. transfer after the relay went silent rc=$rc: $(tail -n 3 "$p2/long.err")"
check_echo "2. relay gone silent" "$(cat "$p2/long.out")" $bytes
# A leaves the relay after more than 1.5 s of silence. The completed echo shows that B sends
# through the main relay too (it falls back by itself or follows A's data there): its relay is
# dropped as well.
left="\[$b_id\] 外置中继 udprelay\/udp 127.0.0.1:31411 \([0-9]*\) 毫秒没转来东西，换到主中继$"
silent_ms=$(sed -n "s/.*$left/\1/p" "$p2/long.err")
if [ -z "$silent_ms" ]; then
  fail "2. A never left the silent relay: $(cat "$p2/long.err")"
elif [ "$silent_ms" -lt 1500 ]; then
  fail "2. A left the relay after only $silent_ms ms of silence"
fi

# ---- 1, end: the direct dials under A's filter failed ------------------------------------------
for p in "${direct_pids[@]}"; do wait "$p"; done
for i in 0 1; do
  grep -qF "直接连 ${direct_to[$i]}：5 秒没握上手" "$p1/direct$i.err" ||
    fail "1. a direct dial to ${direct_to[$i]} got past the drop filter:" \
      "$(cat "$p1/direct$i.out" "$p1/direct$i.err")"
done

# ---- 3. A TCP-only grant through an HTTP CONNECT proxy ----------------------------------------
p3="$work/p3"
mkdir -p "$p3"
tinyproxy=$(command -v tinyproxy || echo /usr/bin/tinyproxy)
if [ ! -x "$tinyproxy" ]; then
  echo "SKIP the proxy check: tinyproxy is not installed (scripts/setup.sh installs tinyproxy-bin)"
  [ $failed = 0 ] && exit 77
  exit 1
fi
ip addr add 127.0.0.2/8 dev lo
# Foreground, loopback only; as root it keeps running as root (it only warns).
cat >"$p3/tinyproxy.conf" <<EOF
Port 31428
Listen 127.0.0.1
Allow 127.0.0.1
ConnectPort 443
Timeout 60
MaxClients 16
LogLevel Info
LogFile "$p3/tinyproxy.log"
PidFile "$p3/tinyproxy.pid"
EOF
"$tinyproxy" -d -c "$p3/tinyproxy.conf" >"$p3/tinyproxy.out" 2>&1 &
pids+=($!)
wait_for "$p3/tinyproxy.log" "Accepting connections" 5 ||
  fail "3. tinyproxy did not start: $(cat "$p3/tinyproxy.out" "$p3/tinyproxy.log" 2>/dev/null)"
start_dir dir3 --port 31420 --relay-tcp 127.0.0.2:443 --relay-tcp-grant 127.0.0.1:31428/127.0.0.2 \
  --relay-name tcprelay
config "$p3/a" 31420
config "$p3/b" 31420
start_b "$p3/b" 40421
timeout 30 "$harness" echo --dir "$p3/a" "$b_id" --bytes 1048576 --datagram 3 \
  >"$p3/a.out" 2>"$p3/a.err"
rc=$?
[ $rc = 0 ] || fail "3. dial over the TCP relay rc=$rc: $(tail -n 3 "$p3/a.err")"
check_echo "3. TCP relay through the proxy" "$(cat "$p3/a.out")" 1048576
grep -q "连上 $b_id（.*）：经外置中继 tcprelay/tcp 127.0.0.1:31428/127.0.0.2，" "$p3/a.err" ||
  fail "3. A's dial line: $(cat "$p3/a.err")"
grep -q "外置中继 TCP 127.0.0.1:31428/127.0.0.2 连上了" "$p3/b.err" ||
  fail "3. B's relay link: $(cat "$p3/b.err")"
# Both nodes' links went through the proxy.
[ "$(grep -c "CONNECT 127.0.0.2:443 HTTP/1.1" "$p3/tinyproxy.log")" -ge 2 ] ||
  fail "3. tinyproxy's CONNECTs: $(grep CONNECT "$p3/tinyproxy.log")"

[ $failed = 0 ] && echo "vqnet relay: all checks passed"
exit $failed
