#!/usr/bin/env bash
# Paste typing through the real X11 clipboard: with TOLVA_TEST_PASTE_TYPING=1, `vqs <B> type 你好`
# puts the text on B's clipboard and presses Ctrl+V into a test window, and B puts back the
# clipboard from before about 1.2 s later.
set -u
tolva="$1"
testdir="$2"
vqs="$3"
here="$(dirname "$0")"
client="$here/ctl_client.py"
logger="$here/x_key_logger.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
need_tools "xvfb, xdotool, xclip" Xvfb xdotool xclip
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

start_xvfb 640x480

python3 "$logger" 400 300 3366cc >"$work/keys.log" 2>"$work/keys.err" &
pids+=($!)
wait_for "$work/keys.log" '^ready$' 10 || {
  echo "FAIL key logger: $(cat "$work/keys.err")"
  exit 1
}

start_directory 31180
start a 40350 甲机
TOLVA_TEST_PASTE_TYPING=1 start b 40351 乙机
B=127.0.0.1:40351

take_password b right-horse-7
prove_password a "$B" right-horse-7

printf '原来的' | xclip -selection clipboard -i
n=$(wc -l <"$work/keys.log")
out=$("$vqs" --dir "$work/a" "$B" type 你好 2>&1) || fail "vqs type: $out"
wait_for "$work/b.log" "粘贴打字：2 个字，经X 的剪贴板放剪贴板" 10 ||
  fail "paste line: $(grep 粘贴打字 "$work/b.log")"
for i in $(seq 50); do
  tail -n +"$((n + 1))" "$work/keys.log" | grep -q "press v" && break
  sleep 0.1
done
tail -n +"$((n + 1))" "$work/keys.log" | paste -sd ' ' - | grep -q "press Control_L press v release v release Control_L" ||
  fail "paste chord: $(tail -n +"$((n + 1))" "$work/keys.log" | paste -sd ' ' -)"
wait_for "$work/b.log" "粘贴打字：剪贴板放回原来的了" 10 ||
  fail "no restore line: $(grep 粘贴打字 "$work/b.log")"
got=$(xclip -selection clipboard -o)
[ "$got" = "原来的" ] || fail "clipboard after the restore: $got"

[ $failed = 0 ] && echo "tolva paste through the clipboard: all checks passed"
exit $failed
