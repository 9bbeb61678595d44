#!/usr/bin/env bash
# A desktop session end to end: daemon B shows a private Xvfb screen to a scripted viewer that
# opens {"svc":"desktop"} through daemon A after A proved B's password; the records, video
# frames, a codec switch, ping and pointer input, refusals, B's log lines, and records nested
# 100,000 deep.
set -u
tolva="$1"
testdir="$2"
here="$(dirname "$0")"
client="$here/ctl_client.py"
viewer="$here/desktop_viewer.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
need_tools "xvfb, xdotool" Xvfb xdotool
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_NO_AV1
# Desktop actions are rehearsed: a real lock would end the test's own session.
export TOLVA_ACTION_DRYRUN=power

start_xvfb 1024x768

start_directory 31160


start a 40330 甲机
start b 40331 乙机
B=127.0.0.1:40331

take_password b right-horse-7
prove_password a "$B" right-horse-7

# ---- refusals: the resolver's message, and a display the capture cannot open
got=$(python3 "$viewer" reply "$work/a/tolva.sock" "$B" "@5")
[ "$got" = '{"ok":false,"why":"没有显示器 5（有：0 DISPLAY1）"}' ] || fail "unknown @ display: $got"
got=$(python3 "$viewer" reply "$work/a/tolva.sock" "$B" "DISPLAY9")
case "$got" in '{"ok":false,"why":"开不了 DISPLAY9 的画面：'*) ;; *) fail "DISPLAY9: $got" ;; esac
grep -q "远程桌面：开始采 DISPLAY9" "$work/b.log" && fail "a capture started for DISPLAY9"

# ---- the session
python3 "$viewer" view "$work/a/tolva.sock" "$B" 1024 768 >"$work/view.out" 2>&1 ||
  fail "viewer: $(cat "$work/view.out")"
grep -q '^ok$' "$work/view.out" || fail "viewer did not finish: $(cat "$work/view.out")"
cat "$work/view.out"

wait_for "$work/b.log" "远程桌面结束：" 10 || fail "no end line: $(grep 远程桌面 "$work/b.log")"
grep -q "远程桌面：开始采 primary（[a-z0-9]*，h264）$" "$work/b.log" ||
  fail "start line: $(grep 远程桌面 "$work/b.log")"
grep -q "远程桌面：换成 primary（10 帧/秒、最宽 1920、2000 kbps、jpeg）" "$work/b.log" ||
  fail "switch line: $(grep 远程桌面 "$work/b.log")"
grep -Eq "远程桌面结束：[0-9]+ 帧（关键帧 [0-9]+），[0-9]+\.[0-9] MB" "$work/b.log" ||
  fail "end line: $(grep 远程桌面结束 "$work/b.log")"
grep -q "远程桌面：lock：演习：会调 LockWorkStation$" "$work/b.log" ||
  fail "lock line: $(grep lock "$work/b.log")"
grep -q "远程桌面里发来聊天（2 个字）$" "$work/b.log" || fail "chat line: $(grep 聊天 "$work/b.log")"
grep -q "注入失败" "$work/b.log" && fail "injection failed: $(grep 注入失败 "$work/b.log")"

# ---- records nested 100,000 deep are dropped as any malformed one: the session goes on
python3 "$viewer" deep "$work/a/tolva.sock" "$B" >"$work/deep.out" 2>&1 ||
  fail "deep records: $(cat "$work/deep.out")"
kill -0 "$pid_b" 2>/dev/null || fail "B died on deep records: $(tail -5 "$work/b.log")"
kill -0 "$pid_a" 2>/dev/null || fail "A died on deep records: $(tail -5 "$work/a.log")"

[ $failed = 0 ] && echo "tolva desktop: all checks passed"
exit $failed
