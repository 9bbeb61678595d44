#!/usr/bin/env bash
# The terminal tab in a real window against real daemons, tolva-app using A's daemon: with no
# kept sessions a new shell opens at once; typed Chinese text comes back on the screen; red
# output paints red pixels; a window resize reaches the remote shell's size; A stopped and
# started again leaves the session kept ("lost") and Reattach replays what was printed meanwhile;
# an attach with vqs takes the session over ("taken") and the tab takes it back; exit 3 ends it
# with the dim session-ended line. One run of the program.
set -u
ui_app="$1"
library="$2"
tolva="$3"
vqs="$4"
testdir="$5"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
need_tools "xdotool, openbox, trayer, imagemagick" xdotool openbox trayer import convert
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software TZ=UTC
export TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD
started=$(date +%s.%N)
at() { echo "$1: $(python3 -c "import time;print(round(time.time()-$started,1))") s"; }

screen_text() { text_of terminal 2>/dev/null; }
# The share of the terminal's pixels near the palette's red in a screenshot.
red_share() {  # PNG
  local r
  r=$(ui_wait terminal 5) || return 1
  set -- "$1" $r
  convert "$1" -crop "${4}x${5}+${2}+${3}" +repage -fuzz 25% -fill white -opaque '#e00000' \
    -fill black +opaque white -format '%[fx:mean]' info:
}

pA=40480 pB=40481
start_directory 31280
write_config a "$pA"
python3 - "$work/a/tolva.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c.update({"name": "甲机", "ui": {"lang": "en"}})
json.dump(c, open(sys.argv[1], "w"), ensure_ascii=False, indent=2)
PY
start a "$pA" 甲机
start b "$pB" 乙机
B="127.0.0.1:$pB"
take_password b pw-of-b
prove_password a "$B" pw-of-b "A's login on B"

export TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library"
start_desktop a 1280x800
start_app a
ui_wait peer-id 60 >/dev/null || fail "no connect box: $(tail -5 "$work/app-a.out")"
ui_fill peer-id "$B"
ui_wait "layer-$B" 20 >/dev/null || fail "no session page for B"
ui_click session-tab-1

# ---- with no kept sessions a new shell opens at once; typed text comes back
ui_wait terminal 20 >/dev/null || fail "no terminal view"
ui_wait term-sessions-btn 30 >/dev/null || fail "the shell did not open: $(text_of term-status 2>/dev/null) $(text_of term-info 2>/dev/null)"
at "shell open"
ui_click terminal
term_line 'echo 你好 hi' 150
term_has "你好 hi" 20 || fail "typed text not echoed: $(screen_text)"
n=$(screen_text | grep -c '^你好 hi$')
[ "$n" -ge 1 ] || fail "the output line reads: $(screen_text)"
id=$(text_of term-sessions-btn 2>/dev/null)

# ---- red output paints red pixels
term_line "printf '\\e[31mred-%s\\e[0m\\n' \$((40+2))"
term_has "red-42" 10 || fail "no red output: $(screen_text)"
ui_shot term-red
share=$(red_share "$ui_shots/term-red.png")
python3 -c "import sys; sys.exit(0 if float('$share') > 0.0003 else 1)" ||
  fail "no red pixels in the terminal: $share"

# ---- colours, wide characters and the cursor for review
# (xdotool drops characters of a long Chinese text typed quickly: the shell's printf writes it.)
term_line "clear; ls --color=always /; printf '\\u4e2d\\u6587\\u5bbd\\u5b57\\u7b26\\uff1a\\u4f60\\u597d\\u4e16\\u754c ok\\n'"
term_has "中文宽字符：你好世界 ok" 10 || fail "ls and Chinese text: $(screen_text)"
ui_shot term-ls-chinese

# ---- a window resize sends the new size: stty in the shell agrees with the view
win=$(xdotool search --onlyvisible --name '^tolva$' | head -1)
before=$(ui_wait terminal 5)
xdotool windowsize "$win" 900 640
for i in $(seq 100); do [ "$(ui_wait terminal 5)" != "$before" ] && break; sleep 0.1; done
term_line 'clear; stty size; printf "%0300d\n" 0'
term_has "000000" 10 || fail "no size output: $(screen_text)"
python3 - "$ui_map" <<'PY' || fail "stty size does not match the view: $(screen_text)"
import json, sys, time
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    lines = json.load(open(sys.argv[1]))["terminal"]["text"].split("\n")
    sizes = [l for l in lines if l.replace(" ", "").isdigit() and " " in l]
    zeros = [l for l in lines if l and set(l) == {"0"}]
    if sizes and zeros:
        rows, cols = map(int, sizes[-1].split())
        # The first row of zeros is as wide as the view's columns.
        if cols == len(zeros[0]) and cols < 300:
            sys.exit(0)
        print("stty", rows, cols, "view columns", len(zeros[0]))
    time.sleep(0.2)
sys.exit(1)
PY
term_line 'clear; echo rows=$(tput lines)'
term_has "rows=" 10 || fail "no tput output"
rows=$(screen_text | sed -n 's/^rows=\([0-9]*\)$/\1/p' | head -1)
term_line 'seq 1 400'
term_has "400" 10 || fail "no seq output"
for i in $(seq 50); do
  [ "$(screen_text | tail -2 | head -1)" = 400 ] && break
  sleep 0.1
done
shown=$(screen_text | wc -l)
[ "$shown" = "$rows" ] || fail "the view shows $shown rows, the shell has $rows"
at "resized"

# ---- A stopped and started again: lost with its ID and 30 min; Reattach replays the output
sid=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["sessions"][0]["id"])' \
  "$("$vqs" --dir "$work/a" "$B" shell --list --json)")
term_line "while [ ! -e '$work/go' ]; do sleep 0.1; done; echo printed-meanwhile-\$((3*3)); echo done >'$work/printed'"
sleep 0.5
kill "$pid_a"
wait "$pid_a" 2>/dev/null
ui_wait term-info "Connection lost; terminal session $sid is still kept there（30 min）" 30 >/dev/null ||
  fail "no lost card: $(text_of term-info 2>/dev/null)"
ui_shot term-lost
touch "$work/go"
start a "$pA" 甲机
wait_for "$work/printed" done 10 || fail "the kept shell did not go on while A was away"
ui_click term-reattach
ui_wait term-sessions-btn 30 >/dev/null || fail "reattach did not open: $(text_of term-info 2>/dev/null)"
term_has "printed-meanwhile-9" 20 || fail "the output printed meanwhile was not replayed: $(screen_text)"
at "reattached"

# ---- an attach with vqs takes the session; the tab takes it back
mkfifo "$work/vqs-in"
"$vqs" --dir "$work/a" "$B" shell --attach "$sid" <"$work/vqs-in" >"$work/vqs.out" 2>&1 &
taker=$!
pids+=($taker)
exec 8>"$work/vqs-in"
ui_wait term-info "Terminal session $sid was attached elsewhere" 30 >/dev/null ||
  fail "no taken card: $(text_of term-info 2>/dev/null)"
ui_shot term-taken
ui_click term-reattach
ui_wait term-sessions-btn 30 >/dev/null || fail "take back did not open: $(text_of term-info 2>/dev/null)"
exec 8>&-
wait "$taker" 2>/dev/null

# ---- exit 3 ends the shell with the dim line
ui_click terminal
term_line 'exit 3'
ui_wait term-info "Session ended" 20 >/dev/null || fail "no ended card: $(text_of term-info 2>/dev/null)"
term_has "[Session ended，exit 3]" 5 || fail "no session-ended line: $(screen_text)"
ui_shot term-ended
at "ui_term_e2e"

if [ "$failed" != 0 ]; then
  echo "---- app"; tail -30 "$work/app-a.out"
  echo "---- B's log"; tail -30 "$work/b.log" 2>/dev/null
fi
exit $failed
