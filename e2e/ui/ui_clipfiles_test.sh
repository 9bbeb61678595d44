#!/usr/bin/env bash
# Clipboard files in the desktop tab, a real window against real daemons: tolva-app on A's screen
# views B. A 600 MB copy asks first and "Cancel" sends nothing; two files put on A's clipboard as
# a uri-list go to B with Ctrl+V in the picture and are B's clipboard files, byte for byte; a file
# copied on B is fetched into A's own 0700 clip folder and put on A's clipboard; the More menu
# gets B's copied files into A's Downloads and sends a picked file to B's clipboard.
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
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD

started=$(date +%s.%N)
stamp() { echo "$(python3 -c "import time;print(round(time.time()-$started,1))") s: $*"; }
sha() { sha256sum "$1" | cut -c1-64; }
uris() {  # DISPLAY PATH…: the paths on that display's clipboard as a uri-list
  local d=$1
  shift
  printf 'file://%s\r\n' "$@" | DISPLAY="$d" xclip -selection clipboard -t text/uri-list -i
}
# The paths of a daemon's clipboard files, one a line, once they are WANT (a Python list).
clip_paths() {  # NAME WANT SECS
  local end=$((SECONDS + $3)) got
  while [ $SECONDS -lt $end ]; do
    got=$(field "$(req "$1" '{"op":"local_clip","act":"files"}')" 'j.get("paths")')
    [ "$got" = "$2" ] && return 0
    sleep 0.1
  done
  echo "$got"
  return 1
}
more() {  # ENTRY: opens the More menu and chooses the entry
  ui_click desk-more
  ui_wait "$1" 5 >/dev/null || { ui_click desk-more; ui_wait "$1" 10 >/dev/null; } || return 1
  ui_click "$1"
}

start_directory 31290
pA=40490
pB=40491
# ---- B: the host; the file service puts uploads in its home's Downloads
start_desktop b 800x600
mkdir -p "$work/bhome/Downloads" "$work/bsrc" "$work/b"
printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": %s,\n  "features": {"file": true, "clip": true}\n}\n' \
  "$server_port" "$server_fp" "$pB" >"$work/b/tolva.json"
HOME="$work/bhome" DISPLAY=$display_b start b $pB 乙机
B=$(my_id b)
[ -n "$B" ] || { fail "B has no device ID"; exit 1; }
take_password b clipfiles-pw-9

# ---- A: its daemon on A's screen, tolva-app over it with a temporary folder and home of its own
mkdir -m 700 "$work/a" "$work/tmp" "$work/ahome"
printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": %s,\n  "ui": {"lang": "en"}\n}\n' \
  "$server_port" "$server_fp" "$pA" >"$work/a/tolva.json"
start_desktop a 1280x800
DISPLAY=$display_a start a $pA 甲机
prove_password a "$B" clipfiles-pw-9
mkdir -p "$work/up"
head -c 300000 /dev/urandom >"$work/up/one.bin"
printf 'two\n' >"$work/up/two words.txt"
truncate -s 600M "$work/up/big.bin"
head -c 70000 /dev/urandom >"$work/up/picked.bin"
printf '%s\n' "$work/up/picked.bin" >"$work/pick"
HOME="$work/ahome" TMPDIR="$work/tmp" TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library" \
  TOLVA_TEST_FILES_PICK="$work/pick" start_app a "tolva://$B"
ui_wait "layer-$B" 60 >/dev/null || fail "no session page for B: $(tail -5 "$work/app-a.out")"
r=$(ui_wait desk-picture 60) || { fail "no picture of B: $(tail -5 "$work/app-a.out")"; exit 1; }
set -- $r
# The picture takes the keyboard; the click lands on B's empty desktop.
xdotool mousemove $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1

# ---- a 600 MB copy asks first; Cancel sends nothing and drops the paste
stamp "a large copy"
uris "$display_a" "$work/up/big.bin"
# The paste reads the clipboard once: it must hold the list before the keys go.
clip_paths a "['$work/up/big.bin']" 20 >/dev/null || fail "A's daemon does not see the copied file"
xdotool key ctrl+v
ui_match desk-files-big-text "Send my 1 copied file\\(s\\) \\(600\\.0 MiB\\) and paste them there\\?" 20 ||
  { ui_shot clipfiles-big-missing; cp "$work/app-a.out" /tmp/clipfiles-app-a.out
    fail "no confirmation of the large copy: '$(text_of desk-files-big-text 2>/dev/null)' $(tail -3 "$work/app-a.out")"; }
ui_shot clipfiles-big
ui_click desk-files-big-no
ui_gone desk-files-big-text 10 || fail "the confirmation stayed open"

# ---- two files pasted: uploaded to B's Downloads and put on B's clipboard
stamp "a paste of two files"
uris "$display_a" "$work/up/one.bin" "$work/up/two words.txt"
clip_paths a "['$work/up/one.bin', '$work/up/two words.txt']" 20 >/dev/null ||
  fail "A's daemon does not see the two copied files"
# The dialog had the keyboard: the picture takes it back.
xdotool mousemove $(($1 + $3 / 2)) $(($2 + $4 / 2)) click 1
xdotool key ctrl+v
ui_match toast '^Sending my 2 copied file\(s\) \(293\.0 KiB\), pasting when done$' 20 ||
  fail "no upload toast: '$(text_of toast 2>/dev/null)'"
want="['$work/bhome/Downloads/one.bin', '$work/bhome/Downloads/two words.txt']"
got=$(clip_paths b "$want" 30) || fail "B's clipboard files: $got; toast '$(text_of toast 2>/dev/null)'"
for f in one.bin "two words.txt"; do
  [ "$(sha "$work/bhome/Downloads/$f")" = "$(sha "$work/up/$f")" ] || fail "B's $f differs from A's"
done
[ ! -e "$work/bhome/Downloads/big.bin" ] || fail "the declined large copy was sent"

# ---- a file copied on B: fetched into A's clip folder and put on A's clipboard
stamp "a copy on B"
head -c 500000 /dev/urandom >"$work/bsrc/three.bin"
uris "$display_b" "$work/bsrc/three.bin"
ui_wait toast "Their 1 copied file(s) are on my clipboard now" 30 >/dev/null ||
  fail "B's copy was not fetched: toast '$(text_of toast 2>/dev/null)'"
mine="$work/tmp/tolva-clip-$(id -u)"
fetched=$(field "$(req a '{"op":"local_clip","act":"files"}')" '"\n".join(j.get("paths") or [])')
case "$fetched" in
  "$mine/$B/"*/three.bin) ;;
  *) fail "A's clipboard after B's copy: '$fetched'" ;;
esac
[ -f "$fetched" ] && [ "$(sha "$fetched")" = "$(sha "$work/bsrc/three.bin")" ] ||
  fail "the fetched file differs from B's"
[ "$(stat -c %a "$mine")" = 700 ] && [ "$(stat -c %a "$(dirname "$fetched")")" = 700 ] ||
  fail "the clip folders are $(stat -c %a "$mine") and $(stat -c %a "$(dirname "$fetched")")"
got=$(DISPLAY=$display_a timeout 5 xclip -selection clipboard -t text/uri-list -o 2>/dev/null | tr -d '\r')
[ "$got" = "file://$fetched" ] || fail "A's uri-list: '$got'"

# ---- the More menu: B's copied files into A's Downloads, a picked file to B's clipboard
stamp "the More menu"
ui_click desk-more
ui_wait desk-get-files 5 >/dev/null || { ui_click desk-more; ui_wait desk-get-files 10 >/dev/null; } ||
  fail "no file entries in the More menu"
ui_shot clipfiles-more
ui_click desk-get-files
ui_wait toast "Got 1, saved to $work/ahome/Downloads" 30 >/dev/null ||
  fail "get: toast '$(text_of toast 2>/dev/null)'"
[ "$(sha "$work/ahome/Downloads/three.bin")" = "$(sha "$work/bsrc/three.bin")" ] ||
  fail "the file got into Downloads differs from B's"
more desk-send-files || fail "no send entry"
ui_wait toast "Sent 1: in their Downloads, they can paste them" 30 >/dev/null ||
  fail "send: toast '$(text_of toast 2>/dev/null)'"
got=$(clip_paths b "['$work/bhome/Downloads/picked.bin']" 20) || fail "B's clipboard after the send: $got"
[ "$(sha "$work/bhome/Downloads/picked.bin")" = "$(sha "$work/up/picked.bin")" ] ||
  fail "the sent file differs"
ui_shot clipfiles-sent

stamp "ui_clipfiles_e2e"
if [ "$failed" != 0 ]; then
  echo "---- app"
  tail -30 "$work/app-a.out"
  echo "---- A's log"
  tail -20 "$work/a.log"
  echo "---- B's log"
  tail -20 "$work/b.log"
fi
exit $failed
