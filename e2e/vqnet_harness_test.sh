#!/usr/bin/env bash
# Two nodes end to end inside a private network namespace: a 64 MiB echo on one stream and a
# datagram on channel 5, a wrong pinned fingerprint, and the close on SIGINT.
set -u
harness="$1"

# Nothing may leave the machine: run in a namespace of our own with only loopback.
source "$(dirname "$0")/netns_prelude.sh"

work=$(mktemp -d)
trap 'kill $server 2>/dev/null; rm -rf "$work"' EXIT
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}

# A script's background job starts with SIGINT ignored; the server must install its own handler.
"$harness" serve --dir "$work/server" --port 40000 >"$work/serve.out" 2>"$work/serve.err" &
server=$!
for _ in $(seq 50); do
  [ -s "$work/serve.out" ] && break
  sleep 0.1
done
fp=$(head -1 "$work/serve.out" | sed -n 's/.*"fp":"\([0-9a-f]*\)".*/\1/p')
[ ${#fp} = 64 ] || fail "server status line: $(cat "$work/serve.out" "$work/serve.err")"

out=$("$harness" echo --dir "$work/client" 127.0.0.1:40000 --pin "$fp" --bytes 67108864 \
  --datagram 5 2>"$work/echo.err")
rc=$?
[ $rc = 0 ] || fail "echo rc=$rc: $(cat "$work/echo.err")"
case "$out" in
  *'"bytes":67108864'*'"datagram":5'*'"ok":true'*) ;;
  *) fail "echo result: $out" ;;
esac

wrong=0000000000000000000000000000000000000000000000000000000000000000
"$harness" echo --dir "$work/client" 127.0.0.1:40000 --pin "$wrong" >/dev/null 2>"$work/pin.err"
rc=$?
[ $rc = 1 ] && [ "$(tail -n 1 "$work/pin.err")" = "对方证书指纹不对：$fp" ] ||
  fail "wrong pin rc=$rc: $(cat "$work/pin.err")"

"$harness" echo --dir "$work/client" "[::1]:40000" --bytes 1000 --hold >"$work/hold.out" \
  2>"$work/hold.err" &
client=$!
for _ in $(seq 50); do
  [ -s "$work/hold.out" ] && break
  sleep 0.1
done
start=$(date +%s%N)
kill -INT $server
wait $server
server_rc=$?
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
[ $server_rc = 0 ] || fail "server exit code $server_rc"
[ $elapsed_ms -le 2500 ] || fail "server took ${elapsed_ms} ms to exit"
wait $client
rc=$?
[ $rc = 0 ] || fail "held client rc=$rc: $(cat "$work/hold.err")"
grep -q '"closed":{"by_peer":true,"code":0,"reason":"bye"}' "$work/hold.out" ||
  fail "held client saw: $(cat "$work/hold.out")"

[ $failed = 0 ] && echo "vqnet-harness: all checks passed (server exit ${elapsed_ms} ms)"
exit $failed
