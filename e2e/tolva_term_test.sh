#!/usr/bin/env bash
# Remote terminals between two daemons in a private network namespace: `vqs shell` inside tmux
# (size, TERM, resize, Ctrl-C, exit codes), a terminal slower than the output, kept sessions
# (listing, attach with replay, take-over, close), the first `pty` answer, the keep time, the
# limit of detached sessions, a passwd shell that is missing, and the terminal modes of a
# raw-mode vqs ended by SIGHUP.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
lib="$(cd "$(dirname "$0")" && pwd)"
client="$lib/ctl_client.py"

source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
command -v tmux >/dev/null || {
  echo "SKIP: no tmux"
  exit 77
}
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD

start_directory 31150
start a 40350 甲机
start b 40351 乙机
A="$work/a" B=127.0.0.1:40351
take_password b term-pass-4
VQS_PASSWORD=term-pass-4 "$vqs" --dir "$A" "$B" auth 2>"$work/auth.err" ||
  fail "auth: $(cat "$work/auth.err")"
[ $failed = 0 ] || exit 1

# A tmux server of this test only.
tm() { tmux -L "tolva-term-$$" -f /dev/null "$@"; }
trap 'tm kill-server 2>/dev/null; for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
pane_has() {  # session pattern seconds: true once the pane shows the text
  local i
  for i in $(seq $(($3 * 10))); do
    tm capture-pane -p -J -t "$1" 2>/dev/null | grep -qF -- "$2" && return 0
    sleep 0.1
  done
  return 1
}
# A session running vqs with these arguments; the exit status lands in $work/<session>.rc.
open_pane() {  # session vqs-arguments...
  local s=$1
  shift
  tm new-session -d -s "$s" -x 120 -y 40 \
    "\"$vqs\" --dir \"$A\" \"$B\" $*; echo \$? >\"$work/$s.rc\"; sleep 600"
}
# Types the line again every 2 s until the pane shows the text: keys typed while the remote shell
# still starts may be lost on the way.
type_until() {  # session line pattern seconds
  local i
  for i in $(seq $(($4 / 2))); do
    tm send-keys -t "$1" "$2" Enter
    pane_has "$1" "$3" 2 && return 0
  done
  return 1
}
rc_of() {  # session seconds
  wait_for "$work/$1.rc" . "$2" && cat "$work/$1.rc"
}
count() { grep -cF -- "$1" "$work/b.log"; }
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1])
for k in sys.argv[2:]: v=v[int(k)] if isinstance(v, list) else v[k]
print(json.dumps(v) if isinstance(v, (bool, type(None))) else v)' "$@"; }

# ---- the first pty of a fresh daemon, through A's control socket
first=$(python3 "$client" first "$A/tolva.sock" \
  "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"pty\",\"cols\":120,\"rows\":40,\"term\":\"xterm\"}}" 1)
note=$(field "$first" why)
[ "$(field "$note" id)" = 1 ] && [ "$(field "$note" replay)" = 0 ] &&
  [ "$(field "$note" keep)" = 1800 ] && [ "$(field "$note" shell)" = "$(basename "$(getent passwd "$(id -u)" | cut -d: -f7)")" ] ||
  fail "first pty: $first"
wait_for "$work/b.log" "终端会话 1 断开，留 30 分钟" 10 || fail "the first session was not kept"

# ---- size, TERM, resize and Ctrl-C through tmux
open_pane t1 shell
pane_term=$(tm show -gv default-terminal)
type_until t1 'stty size; echo "T=$TERM"' "40 120" 20 || fail "stty size: $(tm capture-pane -p -t t1)"
pane_has t1 "T=$pane_term" 5 || fail "TERM: $(tm capture-pane -p -t t1)"
tm resize-window -t t1 -x 100 -y 30
for _ in $(seq 50); do
  tm send-keys -t t1 'stty size' Enter
  pane_has t1 "30 100" 1 && break
done
pane_has t1 "30 100" 1 || fail "resize: $(tm capture-pane -p -t t1)"
tm send-keys -t t1 'sleep 100' Enter
sleep 0.5
tm send-keys -t t1 C-c
tm send-keys -t t1 'echo "after-$((6 * 7))"' Enter
pane_has t1 "after-42" 10 || fail "C-c did not leave the shell going: $(tm capture-pane -p -t t1)"

# ---- the client goes away: the session is kept, listed detached, and shown again on attach
tm kill-session -t t1
wait_for "$work/b.log" "终端会话 2 断开，留" 10 || fail "the tmux session was not detached"
list=$("$vqs" --dir "$A" "$B" shell --list --json)
[ "$(field "$list" sessions 1 id)" = 2 ] && [ "$(field "$list" sessions 1 attached)" = false ] ||
  fail "listing after the client went: $list"
open_pane t2 shell --attach 2
pane_has t2 "after-42" 10 || fail "attach did not show the earlier output: $(tm capture-pane -p -t t2)"
# A second attach takes it over; closing the session ends that client with the reset and 1.
"$vqs" --dir "$A" "$B" shell --attach 2 </dev/null >"$work/third.out" 2>"$work/third.err" &
third=$!
pane_has t2 "[终端会话 2 在别处接上了：要接回来 vqs $B shell --attach 2]" 10 ||
  fail "take-over notice: $(tm capture-pane -p -J -t t2)"
[ "$(rc_of t2 5)" = 255 ] || fail "displaced client's status"
wait_for "$work/b.log" "接回终端会话 2" 5
"$vqs" --dir "$A" "$B" shell --close 2 2>/dev/null || fail "shell --close 2"
wait "$third"
[ $? = 1 ] || fail "the attached client did not end with 1"
python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); sys.exit(0 if d.endswith(b"\x1b[?1004l\x1b[?9001l") else 1)' \
  "$work/third.out" || fail "no reset sequence at the end: $(tail -c 40 "$work/third.out" | od -c | tail -3)"

# ---- exit 3 ends vqs with 3, also with a job left in the background
open_pane t3 shell
type_until t3 'echo ready-$((1 + 1))' "ready-2" 20 || fail "t3 shell: $(tm capture-pane -p -t t3)"
tm send-keys -t t3 "sleep 100 & echo \$! >'$work/bg.pid'" Enter
tm send-keys -t t3 'exit 3' Enter
[ "$(rc_of t3 15)" = 3 ] || fail "exit 3 after sleep 100 &: $(cat "$work/t3.rc" 2>/dev/null)"
# The job outlives the shell: this test ends it.
pids+=("$(cat "$work/bg.pid")")

# ---- SIGHUP of a raw-mode vqs puts the terminal's modes back
tm new-session -d -s t4 -x 120 -y 40 \
  "stty -g >\"$work/before\"; \"$vqs\" --dir \"$A\" \"$B\" shell; stty -g >\"$work/after\"; sleep 600"
type_until t4 'echo raw-$((2 + 2))' "raw-4" 20 || fail "t4 shell: $(tm capture-pane -p -t t4)"
vqs_pid=$(pgrep -P "$(tm display -p -t t4 '#{pane_pid}')" | head -1)
[ -n "$vqs_pid" ] && kill -HUP "$vqs_pid"
wait_for "$work/after" . 10 || fail "vqs did not end at SIGHUP"
[ "$(cat "$work/before")" = "$(cat "$work/after")" ] ||
  fail "modes after SIGHUP: $(cat "$work/before") / $(cat "$work/after")"

# ---- a terminal slower than the output: 10 MB reach it byte for byte, the terminal stays blocking
head -c 7864320 /dev/urandom | base64 -w0 >"$work/big.txt"
slow=$(python3 "$lib/slow_tty.py" "$work/big.txt" \
  "stty -echo; printf '#''<#'; cat '$work/big.txt'; printf '#''>#'; exit" -- \
  "$vqs" --dir "$A" "$B" shell 2>&1)
case "$slow" in OK*) ;; *) fail "slow terminal: $slow" ;; esac
if grep -qF "multiple exceptions" "$work/b.log" "$work/a.log"; then
  fail "a log names no cause: $(grep -hF "multiple exceptions" "$work/b.log" "$work/a.log" | head -2)"
fi

# ---- the ninth detached session of a peer ends the first detached one
# The sessions kept from above first (the first one, and the one whose vqs had the hang-up).
list=$("$vqs" --dir "$A" "$B" shell --list --json)
for id in $(python3 -c 'import json,sys; print(" ".join(str(s["id"]) for s in json.loads(sys.argv[1])["sessions"]))' "$list"); do
  "$vqs" --dir "$A" "$B" shell --close "$id" 2>/dev/null || fail "shell --close $id"
done
firsts=()
for i in $(seq 9); do
  opened=$(count "交互 shell")
  detached=$(count "断开，留")
  "$vqs" --dir "$A" "$B" shell </dev/null >/dev/null 2>&1 &
  p=$!
  for _ in $(seq 100); do [ "$(count "交互 shell")" -gt "$opened" ] && break; sleep 0.1; done
  firsts+=("$(grep -F "交互 shell" "$work/b.log" | tail -1 | sed 's/.*终端会话 \([0-9]*\)，.*/\1/')")
  kill "$p"
  wait "$p" 2>/dev/null
  for _ in $(seq 100); do [ "$(count "断开，留")" -gt "$detached" ] && break; sleep 0.1; done
done
wait_for "$work/b.log" "断开的终端会话超过 8 个：挂掉最早断开的 ${firsts[0]}" 5 ||
  fail "the ninth detach: $(grep -F 超过 "$work/b.log")"
[ "$(count "断开的终端会话超过")" = 1 ] || fail "more than one session ended at the limit"

# ---- with term_keep 0.05 a detached session is hung up after 3 seconds
req b '{"op":"settings","set":{"term_keep":0.05}}' >/dev/null
opened=$(count "交互 shell")
"$vqs" --dir "$A" "$B" shell </dev/null >/dev/null 2>&1 &
p=$!
for _ in $(seq 100); do [ "$(count "交互 shell")" -gt "$opened" ] && break; sleep 0.1; done
kill "$p"
wait "$p" 2>/dev/null
wait_for "$work/b.log" "断开 3 秒没人接，挂断" 15 || fail "no hang-up after the keep time"

# ---- a passwd shell that is a missing file: /bin/sh opens
if unshare -m true 2>/dev/null; then
  sed "s|^\($(id -un):[^:]*:[^:]*:[^:]*:[^:]*:[^:]*:\).*|\1/nonexistent/shell|" /etc/passwd >"$work/passwd"
  mkdir -p -m 700 "$work/c"
  printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": 40352\n}\n' \
    "$server_port" "$server_fp" >"$work/c/tolva.json"
  COMPUTERNAME=丙机 unshare -m --propagation private sh -c \
    'mount --bind "$1" /etc/passwd && exec "$2" --dir "$3"' sh "$work/passwd" "$tolva" "$work/c" \
    >"$work/c.log" 2>&1 &
  pids+=($!)
  wait_for "$work/c.log" "tolva 起来了" 10 || fail "daemon c not up: $(cat "$work/c.log")"
  python3 "$client" req "$work/c/tolva.sock" \
    '{"op":"settings","set":{"password":"term-pass-4","auth":"password"}}' >/dev/null
  VQS_PASSWORD=term-pass-4 "$vqs" --dir "$A" 127.0.0.1:40352 auth 2>/dev/null
  printf 'echo "shell=$0"; exit 4\n' | "$vqs" --dir "$A" 127.0.0.1:40352 shell >"$work/c.out" 2>&1
  rc=$?
  [ $rc = 4 ] && grep -q "shell=-sh" "$work/c.out" && grep -qF "（终端会话 1，sh）" "$work/c.log" ||
    fail "missing passwd shell: $rc $(cat "$work/c.out")"
fi

[ $failed = 0 ] && echo PASS
exit $failed
