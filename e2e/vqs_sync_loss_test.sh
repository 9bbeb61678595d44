#!/usr/bin/env bash
# `vqs sync` whose peer dies under it: the daemon of B killed while a push of many files runs ends
# the sync with one line and status 1 instead of a failure line per file, and a rerun after B is
# back completes the tree.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
lib="$(cd "$(dirname "$0")" && pwd)"
client="$lib/ctl_client.py"

source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD

start_directory 31150
start a 40370 甲机
start b 40371 乙机
B=127.0.0.1:40371
take_password b loss-pass-3
VQS_PASSWORD=loss-pass-3 "$vqs" --dir "$work/a" "$B" auth 2>"$work/auth.err" ||
  fail "auth: $(cat "$work/auth.err")"
[ $failed = 0 ] || exit 1

src="$work/src"
dst="$work/dst"
mkdir -p "$src"
python3 - "$src" <<'PY'
import os, sys
for d in range(40):
    os.makedirs(f"{sys.argv[1]}/d{d}", exist_ok=True)
    for f in range(100):
        with open(f"{sys.argv[1]}/d{d}/f{f}.bin", "wb") as out:
            out.write(os.urandom(16384))
PY

"$vqs" --dir "$work/a" "$B" sync "$src" ":$dst" >"$work/sync1.out" 2>"$work/sync1.err" &
sync_pid=$!
# Killed once part of the tree is there.
for _ in $(seq 600); do
  [ "$(find "$dst" -type f 2>/dev/null | wc -l)" -ge 300 ] && break
  kill -0 "$sync_pid" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$sync_pid" 2>/dev/null || fail "the sync ended before B was killed: $(tail -3 "$work/sync1.err")"
kill -9 "$pid_b"
wait "$pid_b" 2>/dev/null
for _ in $(seq 1200); do
  kill -0 "$sync_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$sync_pid" 2>/dev/null; then
  fail "the sync went on two minutes after B died: $(wc -l <"$work/sync1.err") lines"
  kill "$sync_pid"
fi
wait "$sync_pid"
rc=$?
[ "$rc" = 1 ] || fail "status after B died: $rc"
[ "$(grep -c "^同步停了：连不上 $B 了" "$work/sync1.err")" = 1 ] ||
  fail "no stop line: $(tail -3 "$work/sync1.err")"
per_file=$(grep -c "传不了" "$work/sync1.err")
[ "$per_file" -le 1 ] || fail "$per_file failure lines: $(grep "传不了" "$work/sync1.err" | head -3)"

# B back: the same sync takes up the rest.
start b 40371 乙机
"$vqs" --dir "$work/a" "$B" sync "$src" ":$dst" >"$work/sync2.out" 2>"$work/sync2.err" ||
  fail "rerun: $(tail -3 "$work/sync2.err")"
diff -r "$src" "$dst" >"$work/diff" 2>&1 || fail "tree after the rerun: $(head -3 "$work/diff")"

[ $failed = 0 ] && echo "PASS sync stops when its peer is gone and a rerun completes it"
exit $failed
