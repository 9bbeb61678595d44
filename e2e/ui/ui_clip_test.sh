#!/usr/bin/env bash
# The clipboard tab in a real window against real daemons: A and B each on a screen of its own,
# tolva-app on A's. Getting B's empty clipboard and sending A's; the sync switch on, B's copy on
# A with its log line; a 2 MiB picture copied on A with its progress and B's identical picture;
# switching off drops B from A's kept list; the history of both sides, a row sent to B, and the
# export saved through the (stand-in) save dialog byte for byte as the daemon writes it.
set -u
ui_app="$1"
library="$2"
testdir="$3"
tolva="$4"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
need_tools "xclip, xdotool, openbox, trayer, imagemagick" xclip xdotool openbox trayer import
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software TZ=UTC
export TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD TOLVA_TEST_CLIP_BPS

# The ID of the newest entry of a daemon's history whose text is TEXT, once it is listed.
entry_id() {  # name text
  local i out
  for i in $(seq 100); do
    out=$(field "$(req "$1" '{"op":"clip_history","act":"list"}')" \
      'next((str(e["id"]) for e in j.get("entries", []) if e.get("text") == sys.argv[2]), "")' "$2")
    [ -n "$out" ] && { echo "$out"; return 0; }
    sleep 0.1
  done
  return 1
}
# Scrolls the clipboard tab until the control lies inside it and stands still.
ui_see() {  # ID
  local i r page dist last=""
  for i in $(seq 30); do
    r=$(ui_wait "$1" 5) || return 1
    page=$(ui_wait "clip-tab-$B" 1) || return 0
    set -- "$1" $r $page
    if [ $(($3 + $5)) -gt $(($7 + $9 - 8)) ]; then
      dist=$(($3 + $5 - $7 - $9 + 8))
      xdotool mousemove $(($6 + $8 / 2)) $(($7 + $9 / 2)) click --repeat $((dist / 40 + 1)) --delay 5 5
    elif [ "$3" -lt "$7" ]; then
      dist=$(($7 - $3))
      xdotool mousemove $(($6 + $8 / 2)) $(($7 + $9 / 2)) click --repeat $((dist / 40 + 1)) --delay 5 4
    else
      [ "$r" = "${last:-}" ] && return 0
      last=$r
    fi
    sleep 0.3
  done
  return 1
}
see_click() { ui_see "$1" && ui_click "$1"; }

started=$(date +%s.%N)
start_directory 31254
pA=40454
pB=40455
start_desktop b 640x480
DISPLAY=$display_b start b $pB 乙机
B=$(my_id b)
[ -n "$B" ] || { fail "B has no device ID"; exit 1; }
take_password b clip-ui-pw-5
mkdir -m 700 "$work/a" "$work/save"
# Sync starts off for B, so that the one-shot transfers come first.
printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": %s,\n  "ui": {"lang": "en", "desk": {"%s": {"clip_off": true}}}\n}\n' \
  "$server_port" "$server_fp" "$pA" "$B" >"$work/a/tolva.json"
start_desktop a 1280x900
# A's pictures go out paced, so that their progress shows.
TOLVA_TEST_CLIP_BPS=1048576 DISPLAY=$display_a start a $pA 甲机
prove_password a "$B" clip-ui-pw-5

# Started with B's link: B's session page opens.
TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library" TOLVA_TEST_SAVE_PICK="$work/save" start_app a "tolva://$B"
ui_wait "layer-$B" 60 >/dev/null || fail "no session page for B: $(cat "$work/app-a.out")"
ui_click session-tab-5
ui_wait clip-sync 20 >/dev/null || fail "no clipboard tab: $(tail -5 "$work/app-a.out")"
ui_gone clip-sync-state 1 || fail "sync is on although clip_off is set"

# ---- one-shot: B's empty clipboard, then A's text to B
ui_click clip-get
ui_wait toast "← is empty" 20 >/dev/null || fail "get of an empty clipboard: '$(text_of toast 2>/dev/null)'"
clip_in "$display_a" "sent from A"
ui_click clip-set
ui_wait toast "Sent" 20 >/dev/null || fail "set: toast '$(text_of toast 2>/dev/null)'"
wait_clip "$display_b" "sent from A" 5 || fail "B's clipboard after set: $(clip_out "$display_b")"

# ---- the sync switch on: B's copy reaches A and the log
ui_click clip-sync
ui_wait clip-sync-state "Connected, in sync" 30 >/dev/null ||
  fail "sync state: '$(text_of clip-sync-state 2>/dev/null)', toast '$(text_of toast 2>/dev/null)'"
[ "$(field "$(req a '{"op":"settings"}')" 'j["ui"]["desk"]["'"$B"'"].get("clip_off")')" = None ] ||
  fail "switching on kept clip_off"
clip_in "$display_b" "copied on B"
wait_clip "$display_a" "copied on B" 10 || fail "B's copy on A: $(clip_out "$display_a")"
ui_match clip-log-0 '^[0-9]{2}:[0-9]{2}:[0-9]{2}  ← copied on B$' 10 ||
  fail "log line of B's copy: '$(text_of clip-log-0 2>/dev/null)'"

# ---- a 2 MiB picture copied on A: progress, the sent line, the same pixels on B
want=$(python3 "$here/clip_png.py" noise "$work/big.png" 840 840)
DISPLAY=$display_a xclip -selection clipboard -t image/png -i "$work/big.png"
ui_wait clip-xfer 20 >/dev/null || fail "no transfer progress"
ui_match clip-xfer-title '^Sending my clipboard image 840×840$' 5 ||
  fail "progress title: '$(text_of clip-xfer-title 2>/dev/null)'"
ui_match clip-xfer-text '^[0-9]+%  ·  .+ / [0-9.]+ MiB$' 5 ||
  fail "progress text: '$(text_of clip-xfer-text 2>/dev/null)'"
ui_shot clip-syncing
ui_match clip-log-0 '  → Sent image 840×840 \([0-9.]+ MiB\)$' 30 ||
  fail "the sent line: '$(text_of clip-log-0 2>/dev/null)'"
ui_gone clip-xfer 5 || fail "the progress stayed after the picture went"
for i in $(seq 50); do
  DISPLAY=$display_b timeout 5 xclip -selection clipboard -t TARGETS -o 2>/dev/null | grep -qx image/png && break
  sleep 0.1
done
DISPLAY=$display_b timeout 5 xclip -selection clipboard -t image/png -o >"$work/b.png" 2>/dev/null
got=$(python3 "$here/clip_png.py" decode "$work/b.png" 2>&1 | awk '{print $1, $2, $5}')
[ "$got" = "840 840 $want" ] || fail "B's picture: $got"

# ---- switching off: A's daemon keeps no peer
ui_click clip-sync
ui_gone clip-sync-state 10 || fail "the state line stayed after switching off"
for i in $(seq 50); do
  kept=$(field "$(req a '{"op":"clip","peer":"","act":"keeps"}')" 'len(j.get("peers", []))')
  [ "$kept" = 0 ] && break
  sleep 0.1
done
[ "$kept" = 0 ] || fail "A still keeps $kept peers"

# ---- the history: three copies on A, B's on the peer side
ids=()
for n in 1 2 3; do
  clip_in "$display_a" "history $n"
  id=$(entry_id a "history $n") || fail "A did not record 'history $n'"
  ids+=("$id")
done
b_id=$(entry_id b "copied on B") || fail "B's history lacks its copy"
img_id=$(field "$(req a '{"op":"clip_history","act":"list"}')" \
  'next((str(e["id"]) for e in j["entries"] if e["kind"] == "image"), "")')
see_click clip-hist-refresh
for id in "${ids[@]}"; do
  ui_wait "clip-hist-item-$id" 10 >/dev/null || fail "A's entry $id is not listed"
done
ui_see "clip-hist-thumb-$img_id" || fail "the picture's row shows no thumbnail"
ui_shot clip-history
see_click clip-hist-who-peer
ui_wait "clip-hist-item-$b_id" 20 >/dev/null || {
  ui_shot clip-history-peer-missing
  fail "B's entry $b_id is not listed on the peer side: $(text_of clip-hist-err)$(ui_wait clip-hist-empty 1 >/dev/null && echo " (empty)")"
}
ui_wait "clip-hist-take-$b_id" 5 >/dev/null || fail "no take button on the peer side"
ui_gone clip-hist-on 1 || fail "the recording switch shows on the peer side"
see_click clip-hist-who-local
send="clip-hist-send-${ids[1]}"
ui_see "$send" || fail "no send button for ${ids[1]}"
r=$(ui_wait "$send" 5) && set -- $r && xdotool mousemove $(($1 + $3 / 2)) $(($2 + $4 / 2))
ui_wait clip-hist-tip "Send to 乙机 (put on its clipboard)" 10 >/dev/null ||
  fail "send tooltip: '$(text_of clip-hist-tip 2>/dev/null)'"
ui_click "$send"
ui_wait toast "Put on 乙机's clipboard" 20 >/dev/null || fail "send: toast '$(text_of toast 2>/dev/null)'"
wait_clip "$display_b" "history 2" 10 || fail "B's clipboard after the row's send: $(clip_out "$display_b")"

# ---- the export, saved through the stand-in dialog, as the daemon writes it
see_click clip-hist-export
ui_wait clip-hist-md 20 >/dev/null || fail "no export dialog"
# The dialog stands in the middle of the window, whatever the page's scroll.
r=$(ui_wait clip-hist-md-dialog 5) && w=$(ui_wait root 5) || fail "no dialog or root in the map"
set -- $r $w
[ $((($1 + $3 / 2) - ($5 + $7 / 2))) -ge -2 ] && [ $((($1 + $3 / 2) - ($5 + $7 / 2))) -le 2 ] &&
  [ $((($2 + $4 / 2) - ($6 + $8 / 2))) -ge -2 ] && [ $((($2 + $4 / 2) - ($6 + $8 / 2))) -le 2 ] ||
  fail "the export dialog at $r in a window at $w"
ui_shot clip-export
ui_click clip-hist-md-save
ui_match toast "^Saved to $work/save/clipboard-[0-9]{8}-[0-9]{4}\\.md$" 10 ||
  fail "save: toast '$(text_of toast 2>/dev/null)'"
saved=$(ls "$work/save"/clipboard-*.md 2>/dev/null | head -1)
req a '{"op":"clip_history","peer":"","act":"md","ids":[],"limit":100,"full":false,"tz":0,"lang":"en"}' |
  python3 -c 'import json,sys; sys.stdout.buffer.write(json.load(sys.stdin)["text"].encode())' >"$work/daemon.md"
[ -s "$work/daemon.md" ] && cmp -s "$saved" "$work/daemon.md" ||
  fail "the saved export differs from the daemon's: $(diff "$saved" "$work/daemon.md" | head -5)"
ui_click clip-hist-md-close

echo "ui_clip_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
if [ "$failed" != 0 ]; then
  echo "---- app"
  tail -30 "$work/app-a.out"
  echo "---- A's log"
  tail -30 "$work/a.log"
fi
exit $failed
