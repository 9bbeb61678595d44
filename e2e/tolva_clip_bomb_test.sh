#!/usr/bin/env bash
# Clipboard image bombs: an admitted peer sets an 8192×8192 PNG of zeros (about 261 KB, 256 MiB
# decoded) on the daemon's clipboard from four streams at once. The daemon decodes one picture
# of that peer at a time, refuses the others as busy with a text the sender sees, and its memory
# stays within its budget of decoded bytes; afterwards a picture is taken again.
set -u
tolva="$1"
testdir="$2"
here="$(dirname "$0")"
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
need_tools "xvfb" Xvfb xdotool
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_TEST_CLIP_BPS

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

start_xvfb 320x240 b
start_directory 31195
start a 40390 甲机
DISPLAY=$display_b start b 40391 乙机
B=127.0.0.1:40391
take_password b bomb-pass-4
prove_password a "$B" bomb-pass-4

before=$(rss_kb "$pid_b")
python3 "$here/clip_bomb.py" "$work/a/tolva.sock" "$B" 4 >"$work/bomb.out" 2>"$work/bomb.err" ||
  fail "bomb: $(cat "$work/bomb.out" "$work/bomb.err")"
peak=$(hwm_kb "$pid_b")
echo "bomb ×4: daemon RSS ${before} kB before, peak ${peak} kB; answers: $(tr '\n' '|' <"$work/bomb.out")"
kill -0 "$pid_b" 2>/dev/null || fail "the daemon died: $(tail -5 "$work/b.log")"
# The decoded pictures the daemon holds stay within its budget of 256 MiB, beside a little of its
# own working memory: one picture's pixels once, not again for the clipboard, the history or the
# room of a PNG encoder (848 MB for one picture, 2.7 GB for four at once).
grown=$((peak - before))
[ "$grown" -lt $((262144 + 32768)) ] || fail "daemon RSS grew by ${grown} kB under the bomb"
taken=$(grep -c '^set$' "$work/bomb.out")
busy=$(grep -c "^refused: 图片 8192×8192 没收：本机正忙着解别的剪贴板图片" "$work/bomb.out")
[ "$taken" -ge 1 ] || fail "no picture was taken: $(cat "$work/bomb.out")"
[ $((taken + busy)) = 4 ] || fail "answers other than taken or busy: $(cat "$work/bomb.out")"
[ "$busy" -ge 1 ] || fail "nothing refused as busy: $(cat "$work/bomb.out")"
grep -q "剪贴板没放：图片 8192×8192 没收：本机正忙着" "$work/b.log" || fail "no refusal in B's log: $(grep 剪贴板 "$work/b.log")"

# Once the picture taken has left the history's hands, one more is decoded again.
for i in $(seq 60); do
  out=$(python3 "$here/clip_bomb.py" "$work/a/tolva.sock" "$B" 1 2>&1)
  case "$out" in
    set) break ;;
    "refused: 图片 8192×8192 没收："*) sleep 0.5 ;;
    *) break ;;
  esac
done
[ "$out" = set ] || fail "a picture after the bomb: $out"

[ $failed = 0 ] && echo "PASS"
exit $failed
