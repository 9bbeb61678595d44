#!/usr/bin/env bash
# Screen capture, display lookup, XTest input, local input blocking and the privacy curtain
# against a private Xvfb whose root is one flat colour. Exits 77 (skipped) when Xvfb, xsetroot
# or xdotool is missing.
set -euo pipefail

tool="$1"
fake_dpms="$2"
for t in Xvfb xsetroot xdotool; do
  command -v "$t" >/dev/null || { echo "no $t"; exit 77; }
done

dir="$(mktemp -d)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && wait "$server_pid" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

# -displayfd lets the server pick a free display number and tell us which; -noreset keeps the
# root colour when xsetroot, the last client, disconnects.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$dir/display" ] && break
  sleep 0.1
done
[ -s "$dir/display" ] || { echo "Xvfb did not start"; cat "$dir/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$dir/display")"
xsetroot -solid '#102030'

fail=0
check() {  # name, expected, actual
  if [ "$2" == "$3" ]; then echo "ok   $1"; else echo "FAIL $1: want [$2] got [$3]"; fail=1; fi
}

# Xvfb marks no output primary; the one monitor is still first and answers to "primary".
check monitors '\\.\DISPLAY1 0 0 1920 1080 0' "$("$tool" monitors)"
for sel in "" primary :0 0 '\\.\DISPLAY1' display1; do
  check "shot [$sel]" "1920x1080 xshm 16 32 48" "$("$tool" shot "$sel")"
done
check "shot xgetimage" "1920x1080 x11 16 32 48" "$("$tool" shot primary xgetimage)"
# The shared-memory capture hears of drawing through DAMAGE, and a grab takes the change.
check "changes" "changes 1 0 1 0" "$(timeout 30 "$tool" changes)"

set +e
out="$("$tool" shot 3 2>&1)"; rc=$?
set -e
check "display 3 fails" 2 "$rc"
check "display 3 message" '没有第 3 个显示器（有 \\.\DISPLAY1）' "$(printf '%s\n' "$out" | tail -n1)"

# Absolute moves land on the display's pixels, clamped to its edges.
"$tool" move 0.5 0.5
check "move centre" "x:960 y:540" "$(xdotool getmouselocation | cut -d' ' -f1-2)"
"$tool" move 7 -3
check "move clamped" "x:1919 y:0" "$(xdotool getmouselocation | cut -d' ' -f1-2)"

# KeyA by its kernel keycode, then text through temporary keysyms, into a focused window.
keys="$(timeout 20 "$tool" keys)"
check "KeyA keycode" "keycodes 38" "$(printf '%s\n' "$keys" | sed -n 1p)"
check "typed text" "text héllo 你好" "$(printf '%s\n' "$keys" | sed -n 2p)"
# Button 0 stays the primary button with swapped buttons; 3 is X button 8; four quarter
# notches down make one click of button 5.
check "buttons" "buttons 1 8 5" "$(printf '%s\n' "$keys" | sed -n 3p)"

# Blocking disables the server's own mouse and keyboard, not the XTEST devices, so injected
# keys still arrive; dropping the block enables exactly those two again.
block="$(timeout 20 "$tool" block)"
all_on="Virtual core XTEST keyboard=1, Virtual core XTEST pointer=1, Xvfb keyboard=1, Xvfb mouse=1"
check "blocked devices" \
  "blocked Virtual core XTEST keyboard=1, Virtual core XTEST pointer=1, Xvfb keyboard=0, Xvfb mouse=0" \
  "$(printf '%s\n' "$block" | sed -n 1p)"
check "key while blocked" "keycodes 38" "$(printf '%s\n' "$block" | sed -n 2p)"
check "devices restored" "restored $all_on" "$(printf '%s\n' "$block" | sed -n 3p)"

# The privacy curtain switches the monitors off through DPMS, which Xvfb does not have: the
# refusal names it. Against the DPMS calls of a fake client library the state follows the guard,
# local input that wakes the monitor is undone, the screen is still captured, and the state,
# level and timeouts are put back.
set +e
check "curtain without DPMS" \
  "refused: X 服务器没有 DPMS 扩展，隐私黑屏做不了（关不了本机显示器）" "$("$tool" curtain)"
set -e
curtain="$(timeout 20 "$fake_dpms" run || true)"
check "curtain before" "before disabled on 600 900 1200" "$(printf '%s\n' "$curtain" | sed -n 1p)"
check "curtain held" "held enabled off 600 900 1200" "$(printf '%s\n' "$curtain" | sed -n 2p)"
check "curtain after local input" "woken and off again enabled off 600 900 1200" \
  "$(printf '%s\n' "$curtain" | sed -n 3p)"
check "frames under the curtain" "frames 3" "$(printf '%s\n' "$curtain" | sed -n 4p)"
check "curtain dropped" "after disabled on 600 900 1200" "$(printf '%s\n' "$curtain" | sed -n 5p)"
check "curtain without a DPMS monitor" \
  "refused: 本机显示器不支持 DPMS，隐私黑屏做不了（关不了本机显示器） disabled on 600 900 1200" \
  "$(timeout 20 "$fake_dpms" incapable)"

exit "$fail"
