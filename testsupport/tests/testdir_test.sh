#!/usr/bin/env bash
# tolva-testdir inside a private network namespace: the fingerprint on the first line, two
# probe nodes (IDs, dial answers, QUIC through the main relay and the granted relay, the relay's
# TCP link form, STUN), and a clean exit on SIGTERM, even right after the fingerprint line.
set -u
testdir="$1"
probe="$2"

# Nothing may leave the machine: run in a namespace of our own with only loopback.
source "$(dirname "$0")/../../e2e/netns_prelude.sh"

work=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill $server 2>/dev/null; rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

start() {
  # Emptied here, not by the redirection: that happens in the child, maybe after the wait below
  # has read the last run's line.
  : >"$work/out"
  "$testdir" "$@" >"$work/out" 2>"$work/err" &
  server=$!
  for _ in $(seq 100); do
    [ -s "$work/out" ] && break
    kill -0 $server 2>/dev/null || break
    sleep 0.1
  done
}

# Stops the server with SIGTERM and expects exit status 0 within a few seconds.
stop() {
  kill -TERM $server
  for _ in $(seq 50); do
    kill -0 $server 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 $server 2>/dev/null; then
    fail "still running 5 s after SIGTERM"
    kill -KILL $server
  fi
  wait $server
  rc=$?
  server=
  [ $rc = 0 ] || fail "exit status $rc after SIGTERM: $(cat "$work/err")"
}

# 1. The fingerprint line, the certificate directory made on the first start and kept after.
start --dir "$work/cert" --port 41000
fp=$(head -n 1 "$work/out")
[[ "$fp" =~ ^[0-9a-f]{64}$ ]] || fail "first line is no fingerprint: '$fp' $(cat "$work/err")"
[ -s "$work/cert/cert.der" ] && [ -s "$work/cert/key.der" ] || fail "certificate not written"
timeout 20 "$probe" 127.0.0.1:41000 "$fp" >"$work/probe1" 2>&1 ||
  fail "probe (main relay): $(cat "$work/probe1")"
stop
start --dir "$work/cert" --port 41000
[ "$(head -n 1 "$work/out")" = "$fp" ] || fail "fingerprint changed across restarts"
stop

# A script may stop the server as soon as it reads the fingerprint: the signal is handled by then.
for _ in $(seq 20); do
  : >"$work/out"
  "$testdir" --dir "$work/cert" --port 41000 >"$work/out" 2>"$work/err" &
  server=$!
  # Polled without a pause, so that the signal follows the line at once.
  for ((spin = 0; spin < 2000000; spin++)); do [ -s "$work/out" ] && break; done
  stop
done

# 2. With a granted relay on UDP and on the TCP link form (port 443 of a loopback address).
ip addr add 127.0.0.2/8 dev lo 2>/dev/null
start --dir "$work/cert" --port 41000 --relay-udp 41001 --relay-tcp 127.0.0.2:443 --latest 9.8.7
timeout 20 "$probe" 127.0.0.1:41000 "$fp" 127.0.0.2:443 >"$work/probe2" 2>&1 ||
  fail "probe (granted relay): $(cat "$work/probe2")"
grep -q '^ok 经外置中继连上并回声' "$work/probe2" ||
  fail "no relayed connection: $(cat "$work/probe2")"
grep -q '^ok TCP 链路' "$work/probe2" || fail "no TCP link check: $(cat "$work/probe2")"
grep -q '^ok 服务器报了最新版本 9.8.7$' "$work/probe2" ||
  fail "no version: $(cat "$work/probe2")"
stop

# 3. A server that turns every node away.
start --dir "$work/cert" --port 41000 --reject "测试里不让进"
timeout 20 "$probe" 127.0.0.1:41000 "$fp" --rejected "测试里不让进" >"$work/probe3" 2>&1 ||
  fail "probe (rejected): $(cat "$work/probe3")"
stop

# 4. A port that is taken: a clear error and a non-zero status.
python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.bind(("::", 41002))
open(sys.argv[1], "w").write("bound")
time.sleep(30)' "$work/bound" &
holder=$!
# Under load the holder may take a while to start; the check needs the port really taken.
for _ in $(seq 100); do
  [ -s "$work/bound" ] && break
  sleep 0.1
done
timeout 10 "$testdir" --dir "$work/cert" --port 41002 >/dev/null 2>"$work/taken.err"
rc=$?
kill $holder 2>/dev/null
[ $rc = 1 ] && grep -q '绑定 UDP 口失败' "$work/taken.err" ||
  fail "taken port rc=$rc: $(cat "$work/taken.err")"

[ $failed = 0 ] && echo PASS
exit $failed
