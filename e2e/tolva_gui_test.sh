#!/usr/bin/env bash
# GUI operations end to end: daemon A opens {"svc":"gui"} on daemon B, whose private Xvfb screen
# shows a one-colour window that logs its key events; the display list, clicks beyond the edge,
# a cropped screenshot, typing and key chords, then the same through vqs.
set -u
tolva="$1"
testdir="$2"
vqs="$3"
here="$(dirname "$0")"
client="$here/ctl_client.py"
gui="$here/gui_client.py"
logger="$here/x_key_logger.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
need_tools "xvfb, xdotool" Xvfb xdotool
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_TEST_PASTE_TYPING

start_xvfb 1920x1080

# The test window: 400 × 300 at the top-left corner in #3366cc, holding the keyboard focus.
python3 "$logger" 400 300 3366cc >"$work/keys.log" 2>"$work/keys.err" &
pids+=($!)
wait_for "$work/keys.log" '^ready$' 10 || {
  echo "FAIL key logger: $(cat "$work/keys.err")"
  exit 1
}

start_directory 31160

op() { python3 "$gui" op "$work/a/tolva.sock" "$B" "$@"; }
# The key events logged since the given line count, on one line.
keys_since() { tail -n +"$(($1 + 1))" "$work/keys.log" | paste -sd ' ' -; }
key_lines() { wc -l <"$work/keys.log"; }
wait_keys() {  # from count want: waits until the events since `from` are `want`
  local i
  for i in $(seq 50); do
    [ "$(keys_since "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

start a 40340 甲机
start b 40341 乙机
B=127.0.0.1:40341

take_password b right-horse-7
prove_password a "$B" right-horse-7

# ---- info: the display selector picks the current entry (Xvfb names no primary output)
entry='{"all":false,"current":%s,"height":1080,"id":"DISPLAY1","index":0,"name":"DISPLAY1","primary":false,"width":1920,"x":0,"y":0}'
for display in "@0" "DISPLAY1"; do
  got=$(op "$display" '{"op":"info"}')
  want=$(printf '{"ok":true,"why":"{\\"displays\\":[%s]}"}' "$(printf "$entry" true | sed 's/"/\\"/g')")
  [ "$got" = "$want" ] || fail "info $display: $got"
done
got=$(op "" '{"op":"info","extra":1}')
want=$(printf '{"ok":true,"why":"{\\"displays\\":[%s]}"}' "$(printf "$entry" false | sed 's/"/\\"/g')")
[ "$got" = "$want" ] || fail "info without a display: $got"
got=$(op "@5" '{"op":"info"}')
[ "$got" = '{"ok":false,"why":"没有显示器 5（有：0 DISPLAY1）"}' ] || fail "info @5: $got"

# ---- click beyond the right edge lands on the last column
got=$(op "" '{"op":"click","x":5000,"y":10}')
[ "$got" = '{"ok":true,"why":"{}"}' ] || fail "click: $got"
loc=$(xdotool getmouselocation)
case "$loc" in "x:1919 y:10 "*) ;; *) fail "click landed at $loc" ;; esac
got=$(op "@0" '{"op":"move","x":200,"y":150}')
[ "$got" = '{"ok":true,"why":"{}"}' ] || fail "move: $got"
case "$(xdotool getmouselocation)" in "x:200 y:150 "*) ;; *) fail "move: $(xdotool getmouselocation)" ;; esac

# ---- screenshot of a region inside the test window
got=$(op "" '{"op":"screenshot","region":[100,100,50,50]}' "$work/shot.png")
[ "$got" = '{"ok":true,"why":"{\"height\":50,\"screen\":[1920,1080],\"width\":50}"}' ] ||
  fail "screenshot: $got"
[ "$(python3 "$gui" png "$work/shot.png" 50 50 3366cc)" = ok ] || fail "screenshot pixels"
got=$(op "" '{"op":"screenshot","region":[1920,0,5,5]}')
[ "$got" = '{"ok":false,"why":"截的范围是空的"}' ] || fail "empty region: $got"

# ---- typing and key chords reach the focused window as key events
n=$(key_lines)
got=$(op "" '{"op":"type","text":"a\nb"}')
[ "$got" = '{"ok":true,"why":"{\"chars\":3}"}' ] || fail "type: $got"
wait_keys "$n" "press a release a press Return release Return press b release b" ||
  fail "type keys: $(keys_since "$n")"

n=$(key_lines)
got=$(op "" '{"op":"key","combo":"ctrl+shift+t"}')
[ "$got" = '{"ok":true,"why":"{}"}' ] || fail "key: $got"
wait_keys "$n" "press Control_L press Shift_L press t release t release Shift_L release Control_L" ||
  fail "chord keys: $(keys_since "$n")"

got=$(op "" '{"op":"scroll","dx":0,"dy":1}')
[ "$got" = '{"ok":true,"why":"{}"}' ] || fail "scroll: $got"

# ---- the same through vqs
out=$("$vqs" --dir "$work/a" "$B" screenshot -R 100,100,50,50 -o "$work/cli.png" 2>&1) ||
  fail "vqs screenshot: $out"
[ "$(python3 "$gui" png "$work/cli.png" 50 50 3366cc)" = ok ] || fail "vqs screenshot pixels: $out"
"$vqs" --dir "$work/a" "$B" click 5 6 >/dev/null 2>&1 || fail "vqs click"
case "$(xdotool getmouselocation)" in "x:5 y:6 "*) ;; *) fail "vqs click: $(xdotool getmouselocation)" ;; esac
n=$(key_lines)
"$vqs" --dir "$work/a" "$B" type "b a" >/dev/null 2>&1 || fail "vqs type"
wait_keys "$n" "press b release b press space release space press a release a" ||
  fail "vqs type keys: $(keys_since "$n")"
n=$(key_lines)
"$vqs" --dir "$work/a" "$B" key Return >/dev/null 2>&1 || fail "vqs key"
wait_keys "$n" "press Return release Return" || fail "vqs key events: $(keys_since "$n")"

grep -q "注入失败" "$work/b.log" && fail "injection failed: $(grep 注入失败 "$work/b.log")"

[ $failed = 0 ] && echo "tolva gui: all checks passed"
exit $failed
