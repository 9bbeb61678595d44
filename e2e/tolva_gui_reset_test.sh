#!/usr/bin/env bash
# Screenshots in a row from an X server that resets whenever its last client leaves (Xvfb
# without -noreset, as a hand-started one runs): daemon B must answer every one, however its
# own short X connections meet the server's resets.
set -u
tolva="$1"
testdir="$2"
vqs="$3"
here="$(dirname "$0")"
client="$here/ctl_client.py"
gui="$here/gui_client.py"
shots=100

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
need_tools "xvfb, xdotool" Xvfb xdotool
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_TEST_GUI

xvfb_start_lock
Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 9>&- &
pids+=($!)
for i in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
xvfb_start_unlock
export DISPLAY=":$(head -1 "$work/display")"
[ "$(xdotool getdisplaygeometry 2>/dev/null)" = "640 480" ] || {
  echo "FAIL Xvfb did not start: $(cat "$work/xvfb.log")"
  exit 1
}

start_directory 31180
start a 40360 甲机
start b 40361 乙机
B=127.0.0.1:40361
take_password b right-horse-7
prove_password a "$B" right-horse-7

bad=0
for i in $(seq "$shots"); do
  out=$("$vqs" --dir "$work/a" "$B" screenshot -o "$work/shot.png" 2>&1) || {
    bad=$((bad + 1))
    echo "screenshot $i: $out"
  }
done
[ "$bad" = 0 ] || fail "$bad of $shots screenshots failed"
got=$(python3 "$gui" op "$work/a/tolva.sock" "$B" "" '{"op":"screenshot","region":[0,0,4,4]}' \
  "$work/small.png")
[ "$got" = '{"ok":true,"why":"{\"height\":4,\"screen\":[640,480],\"width\":4}"}' ] ||
  fail "small screenshot: $got"
grep -q "用不了 XShm" "$work/b.log" && fail "fell back: $(grep "用不了 XShm" "$work/b.log" | head -3)"

[ $failed = 0 ] && echo "tolva gui reset: all checks passed"
exit $failed
