#!/usr/bin/env bash
# Two nodes and the test directory inside a private network namespace: both are welcomed and
# save their device IDs, and one reaches the other by its device ID through the server's relay.
set -u
harness="$1"
testdir="$2"

source "$(dirname "$0")/netns_lib.sh"

"$testdir" --dir "$work/dir" --port 31150 >"$work/dir.out" 2>"$work/dir.err" &
pids+=($!)
for _ in $(seq 50); do
  [ -s "$work/dir.out" ] && break
  sleep 0.1
done
server_fp=$(head -1 "$work/dir.out")
[ ${#server_fp} = 64 ] || fail "directory did not start: $(cat "$work/dir.err")"
for n in a b; do
  mkdir -p "$work/$n"
  printf '{\n  "server": "127.0.0.1:31150",\n  "server_fp": "%s"\n}\n' "$server_fp" >"$work/$n/tolva.json"
done

"$harness" serve --dir "$work/b" --port 40101 >"$work/b.out" 2>"$work/b.err" &
pids+=($!)
for _ in $(seq 50); do
  [ -s "$work/b/id" ] && break
  sleep 0.1
done
b_id=$(cat "$work/b/id" 2>/dev/null)
grep -q "服务器认了：本机 ID $b_id，公网地址 127.0.0.1:40101" "$work/b.err" ||
  fail "B welcome: $(cat "$work/b.err")"

out=$("$harness" echo --dir "$work/a" "$b_id" --bytes 1048576 --datagram 3 2>"$work/a.err")
rc=$?
[ $rc = 0 ] || fail "dial by ID rc=$rc: $(tail -n 3 "$work/a.err")"
case "$out" in
  *'"bytes":1048576'*'"datagram":3'*'"id":"'"$b_id"'"'*'"ok":true'*) ;;
  *) fail "dial by ID: $out" ;;
esac
a_id=$(cat "$work/a/id" 2>/dev/null)
[ ${#a_id} = 9 ] || fail "A saved no ID"
grep -q "服务器认了：本机 ID $a_id" "$work/a.err" || fail "A welcome: $(cat "$work/a.err")"
grep -q "连上 $b_id（.*）：经服务器" "$work/a.err" || fail "A's dial line: $(cat "$work/a.err")"
sleep 0.2
grep -q "$a_id（.*）连进来了" "$work/b.err" || fail "B's accept line: $(cat "$work/b.err")"

[ $failed = 0 ] && echo "vqnet rendezvous: all checks passed"
exit $failed
