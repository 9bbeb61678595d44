# Sourced after netns_lib.sh and daemons_lib.sh by the user interface's end-to-end scripts: a
# desktop on a private X screen (its own openbox, trayer unless told not, and 0700
# XDG_RUNTIME_DIR), tolva-app on
# it with a UI map of its own, and the steps of a test: wait for a control, click it, type into
# it, read a pixel, take a screenshot for review. The script sets $ui_app to tolva-app first.
#
# A control is found by its identifier in the UI map the program writes (TOLVA_TEST_UI_MAP):
# screen pixels of the control's client area, which xdotool's window geometry misses by the
# frame under openbox.

ui_shots="${UI_SHOTS:-$(dirname "${ui_app:?}")/../ui-shots}"
mkdir -p "$ui_shots"

start_desktop() {  # NAME WxH [notray]
  start_xvfb "$2" "$1"
  export XDG_RUNTIME_DIR="$work/run-$1"
  mkdir -p -m 700 "$XDG_RUNTIME_DIR"
  openbox --sm-disable >"$work/openbox-$1.log" 2>&1 &
  pids+=($!)
  local i
  for i in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.1
  done
  [ "${3:-}" = notray ] && return 0
  trayer --edge bottom --align right --widthtype pixel --width 96 --heighttype pixel \
    --height 24 --SetDockType true >"$work/trayer-$1.log" 2>&1 &
  pids+=($!)
  for i in $(seq 100); do
    xdotool search --classname trayer >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "desktop $1: no tray: $(cat "$work/trayer-$1.log")"
}

# tolva-app on the current display; its pid is in $app_<NAME>, its output in
# $work/app-NAME.out, its map in $work/ui-NAME.json (the map ui_* read from now on), its
# channel log (with its keys and toasts) in $work/win-NAME.log and its call FIFO in
# $work/cmd-NAME.
start_app() {  # NAME ARGS…
  local name=$1
  shift
  ui_use "$name"
  rm -f "$ui_map" "$work/cmd-$name"
  mkfifo "$work/cmd-$name"
  TOLVA_TEST_UI_MAP="$ui_map" TOLVA_TEST_WINDOW_LOG="$work/win-$name.log" \
    TOLVA_TEST_WINDOW_CMD="$work/cmd-$name" "$ui_app" "$@" >"$work/app-$name.out" 2>&1 &
  pids+=($!)
  eval "app_$name=$!"
}

ui_use() {  # NAME: the app whose map the steps read
  ui_name=$1
  ui_map="$work/ui-$1.json"
}

# A window-channel call made as the interface makes it.
ui_call() {  # JSON
  printf '%s\n' "$1" >"$work/cmd-$ui_name"
}

# The control's rectangle as "x y w h" once it is in the map (with that text, when given).
ui_wait() {  # ID [TEXT] SECS
  local id=$1 text="" secs=$2
  if [ $# -ge 3 ]; then text=$2; secs=$3; fi
  python3 - "$ui_map" "$id" "$secs" "$text" "$#" <<'PY'
import json, re, sys, time
path, key, secs, text, argc = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4], int(sys.argv[5])
deadline = time.monotonic() + secs
while time.monotonic() < deadline:
    try:
        e = json.load(open(path)).get(key)
    except (OSError, ValueError):
        e = None
    if e is not None and (argc < 3 or e.get("text") == text):
        print(e["x"], e["y"], e["w"], e["h"])
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
PY
}

# Whether the control is absent from the map (not shown), within SECS.
ui_gone() {  # ID SECS
  python3 - "$ui_map" "$1" "$2" <<'PY'
import json, re, sys, time
path, key, secs = sys.argv[1], sys.argv[2], float(sys.argv[3])
deadline = time.monotonic() + secs
while time.monotonic() < deadline:
    try:
        if key not in json.load(open(path)):
            sys.exit(0)
    except (OSError, ValueError):
        pass
    time.sleep(0.1)
sys.exit(1)
PY
}

# Clicks the middle of a rectangle as ui_wait prints it.
click_middle() {  # BUTTON X Y W H
  xdotool mousemove $(($2 + $4 / 2)) $(($3 + $5 / 2)) click "$1"
}

ui_click() {  # ID [BUTTON]
  local r
  r=$(ui_wait "$1" 10) || { fail "no control $1 to click"; return 1; }
  click_middle "${2:-1}" $r
}

# Clicks a close button until the control it closes is gone from the map, within SECS each time:
# on a loaded desktop a click can be lost, as keys can (ui_fill). A click after the control went
# meanwhile is not made.
ui_close() {  # BUTTON-ID GONE-ID SECS
  local i r wait=10
  for i in 1 2 3; do
    r=$(ui_wait "$1" $wait) || { ui_gone "$2" 1; return; }
    wait=1
    click_middle 1 $r
    ui_gone "$2" "$3" && return 0
    echo "clicking $1 closed nothing: again"
  done
  return 1
}

# Clicks a control until DONE holds (a command line, with its own bound): a lost click is made
# again only while STILL holds, the form or state the click should have changed as it was.
ui_press() {  # ID STILL DONE
  local i r
  for i in 1 2 3; do
    r=$(ui_wait "$1" 10) || { fail "no control $1 to click"; return 1; }
    click_middle 1 $r
    eval "$3" && return 0
    eval "$2" || return 1
    echo "clicking $1 changed nothing: again"
  done
  return 1
}

# Whether the control is in the map and enabled.
ui_enabled() {  # ID
  python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))[sys.argv[2]]["enabled"] is not True)' \
    "$ui_map" "$1" 2>/dev/null
}

# Types a password into a prompt and submits it until the prompt is gone within SECS each time:
# the map hides what a password field holds, so keys a loaded desktop delivered elsewhere show
# only as the prompt staying.
ui_password() {  # ID PASSWORD SECS
  local i
  for i in 1 2 3; do
    ui_click "$1" || return 1
    xdotool key ctrl+a BackSpace && xdotool type --delay 20 "$2" && xdotool key Return
    ui_gone "$1" "$3" && return 0
    echo "the password typed into $1 left it open: again"
  done
  return 1
}

ui_type() {  # ID TEXT
  ui_click "$1" && xdotool type --delay 20 "$2"
}

# Replaces a text field's text and submits it once the map shows the text: on a loaded desktop the
# keys of a first try can reach a window the window manager has not yet moved the focus from.
ui_fill() {  # ID TEXT
  local i
  for i in 1 2 3; do
    ui_click "$1" || return 1
    xdotool key ctrl+a BackSpace && xdotool type --delay 5 "$2"
    if text_has "$1" "$2" 3; then
      xdotool key Return
      return 0
    fi
    echo "typing into $1 went elsewhere ($(text_of "$1")): again"
    eval "$(xdotool getmouselocation --shell)"
    xdotool windowactivate --sync "$WINDOW" 2>/dev/null || xdotool windowfocus --sync "$WINDOW"
  done
  fail "typing into $1 left: $(text_of "$1")"
  return 1
}

# The colour of one screen pixel as RRGGBB.
ui_pixel() {  # X Y
  import -window root -crop "1x1+$1+$2" -depth 8 txt:- | sed -n 's/.*#\([0-9A-Fa-f]\{6\}\).*/\1/p' | head -1
}

ui_shot() {  # NAME
  import -window root "$ui_shots/$1.png"
}

# The window channel's log lines of a method, one JSON value per line.
ui_log() {  # METHOD [DIRECTION]
  python3 - "$work/win-$ui_name.log" "$1" "${2:-}" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    v = json.loads(line)
    if v.get("method") == sys.argv[2] and (not sys.argv[3] or v.get("dir") == sys.argv[3]):
        print(json.dumps(v, separators=(",", ":")))
PY
}

text_of() {  # ID: the control's text in the map
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]]["text"])' "$ui_map" "$1" 2>/dev/null
}

# Until the control's text holds TEXT ("has") or matches the regular expression ("match").
ui_text_until() {  # has|match ID WANT SECS
  python3 - "$ui_map" "$@" <<'PY'
import json, re, sys, time
path, how, key, want, secs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
deadline = time.monotonic() + secs
while time.monotonic() < deadline:
    try:
        e = json.load(open(path)).get(key)
    except (OSError, ValueError):
        e = None
    text = e.get("text") if e is not None else None
    if text is not None and (want in text if how == "has" else re.search(want, text)):
        sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
PY
}
text_has() { ui_text_until has "$@"; }  # ID TEXT SECS

# Until a toast with TEXT ("is"), holding it ("has") or matching the regular expression ("match")
# shows on the map or is in the window log's toasts, printed: one shown for its seconds can come
# and go between two reads of the map.
ui_toast() {  # is|has|match TEXT SECS
  python3 - "$ui_map" "$work/win-$ui_name.log" "$@" <<'PY'
import json, re, sys, time
path, log, how, want, secs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
fits = {"is": lambda t: t == want, "has": lambda t: want in t,
        "match": lambda t: re.search(want, t)}[how]
deadline = time.monotonic() + secs
while time.monotonic() < deadline:
    try:
        e = json.load(open(path)).get("toast") or {}
        seen = [e.get("text") or ""] + [json.loads(l).get("toast", "\0") for l in open(log)]
        for t in seen:
            if fits(t):
                print(t)
                sys.exit(0)
    except (OSError, ValueError):
        pass
    time.sleep(0.1)
sys.exit(1)
PY
}
ui_match() { ui_text_until match "$@"; }  # ID REGEX SECS

wait_gone() {  # SECS PID: true once the process ended (its exit code in $gone_rc)
  local i
  for i in $(seq $(($1 * 10))); do
    if ! kill -0 "$2" 2>/dev/null; then
      wait "$2" 2>/dev/null
      gone_rc=$?
      return 0
    fi
    sleep 0.1
  done
  return 1
}

cursor_is() {  # hidden|shown: true once the X cursor is so within 30 s
  local end=$((SECONDS + 30))
  while [ $SECONDS -lt $end ]; do
    [ "$(python3 "$(dirname "${BASH_SOURCE[0]}")/../x_cursor.py")" = "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# Helpers of the scripts that drive real daemons too (req of daemons_lib.sh).
field() {  # JSON PYTHON-EXPRESSION over j [ARGS as sys.argv[2:]]
  python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print('"$2"')' "$1" "${@:3}"
}

my_id() {  # name: the device ID the directory gave it
  local i out
  for i in $(seq 100); do
    out=$(field "$(req "$1" '{"op":"status"}')" 'j["server"].get("id") or ""')
    [ -n "$out" ] && { echo "$out"; return; }
    sleep 0.1
  done
}

# A line with the seconds since $started.
stamp() { echo "$(python3 -c "import time;print(round(time.time()-$started,1))") s: $*"; }

# Whether the control stays in one place for a second within SECS (a layout that settled).
ui_steady() {  # ID SECS
  local end=$((SECONDS + $2)) last="" r
  while [ $SECONDS -lt $end ]; do
    r=$(ui_wait "$1" 1) && [ "$r" = "$last" ] && return 0
    last=${r:-}
    sleep 1
  done
  return 1
}

# A checksum of the screen's pixels in the control's rectangle (empty without the control).
ui_region_sum() {  # ID
  local r
  r=$(ui_wait "$1" 5) || return 1
  set -- $r
  import -window root -crop "${3}x${4}+$1+$2" -depth 8 rgb:- | md5sum | cut -c1-12
}

# Whether the control's area changes between two screenshots 1 s apart (tries for half a minute
# on a slow host): a live picture.
ui_live() {  # ID
  local r a b end=$((SECONDS + 30))
  while [ $SECONDS -lt $end ]; do
    r=$(ui_wait "$1" 10) || return 1
    set -- "$1" $r
    a=$(import -window root -crop "${4}x${5}+$2+$3" -depth 8 rgb:- | md5sum)
    sleep 1
    b=$(import -window root -crop "${4}x${5}+$2+$3" -depth 8 rgb:- | md5sum)
    [ "$a" != "$b" ] && return 0
  done
  return 1
}

# Whether a colour is red within 3 of each channel, and the desktop tab's picture red at its
# centre within SECS.
near_red() {  # RRGGBB
  python3 -c '
import sys
v = sys.argv[1]
r, g, b = (int(v[i:i + 2], 16) for i in (0, 2, 4))
sys.exit(0 if r >= 0xFC and g <= 3 and b <= 3 else 1)' "$1"
}
centre_red() {  # SECS: the picture's centre is red within SECS
  local end=$((SECONDS + $1)) r px=""
  while [ $SECONDS -lt $end ]; do
    if r=$(ui_wait desk-picture 1); then
      set -- "$1" $r
      px=$(ui_pixel $(($2 + $4 / 2)) $(($3 + $5 / 2)))
      [ -n "$px" ] && near_red "$px" && return 0
    fi
    sleep 0.2
  done
  echo "centre ${px:-none}"
  return 1
}

# Types a line into the terminal and presses Enter. xdotool maps a spare key to each character
# outside the keyboard's map and back again: slowly, or the window reads the key after the
# mapping went back.
term_line() {  # TEXT [DELAY-MS]
  xdotool type --delay "${2:-15}" "$1" && xdotool key Return
}
# Types a shell line into the terminal and sends it once the shell's echo shows it; keys that a
# loaded desktop delivered elsewhere are typed again.
term_enter() {  # TEXT
  local i
  for i in 1 2 3; do
    ui_click terminal || return 1
    xdotool key ctrl+u && xdotool type --delay 15 "$1"
    if term_has "$1" 5; then
      xdotool key Return
      return 0
    fi
    echo "typing into the terminal went elsewhere: again"
    eval "$(xdotool getmouselocation --shell)"
    xdotool windowactivate --sync "$WINDOW" 2>/dev/null || xdotool windowfocus --sync "$WINDOW"
  done
  fail "typing into the terminal left: $(text_of terminal)"
  return 1
}
# The terminal's screen text holds TEXT within SECS.
term_has() { text_has terminal "$@"; }  # TEXT SECS
