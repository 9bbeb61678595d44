#!/usr/bin/env bash
# The whole flow as a person uses it, in one run of tolva-app on daemon A: B, a daemon on its own
# red screen with a fixed password and a device ID from the directory, is reached by typing its
# ID and then its password; the desktop tab shows B's red screen, the files tab downloads a
# 5 MiB file from B byte for byte, and the terminal tab runs a command in B's shell.
set -u
ui_app="$1"
library="$2"
tolva="$3"
testdir="$4"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
need_tools "xvfb, openbox, trayer, xdotool, imagemagick, x11-xserver-utils" Xvfb openbox trayer \
  xdotool import xsetroot
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software \
  TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD TOLVA_TEST_OS

started=$(date +%s.%N)

pA=40660 pB=40661
start_directory 31300

# ---- B: its own red screen, a fixed password, an ID from the directory
start_desktop b 1024x640
xsetroot -solid red || fail "xsetroot"
share="$work/share"
mkdir -p "$share"
head -c $((5 << 20)) /dev/urandom >"$share/five.bin"
DISPLAY=$display_b start b $pB 乙机
take_password b flow-pw-81
B=$(my_id b)
[ -n "$B" ] || { fail "B has no device ID"; exit 1; }

# ---- A: its daemon, the window on it
write_config a $pA
python3 - "$work/a/tolva.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["ui"] = {"lang": "en"}
json.dump(c, open(sys.argv[1], "w"), indent=2)
PY
start a $pA 甲机
start_desktop a 1280x800
TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library" start_app a
ui_wait peer-id 60 >/dev/null || fail "no connect box: $(tail -5 "$work/app-a.out")"
ui_shot flow-home
stamp "home"

# ---- B's ID, then its password
ui_fill peer-id "$B"
ui_wait password-field 30 >/dev/null || fail "no password prompt: $(tail -5 "$work/app-a.out")"
ui_shot flow-password
ui_type password-field flow-pw-81
xdotool key Return
ui_gone password-field 20 || fail "the password left the prompt open"

# ---- the desktop tab shows B's red screen
centre_red 30 || fail "the desktop tab's centre is not red: '$(text_of desk-status 2>/dev/null)'"
ui_shot flow-desktop
stamp "desktop"

# ---- the files tab downloads 5 MiB from B
ui_click session-tab-2
ui_wait remote-path 20 >/dev/null || fail "no files tab"
ui_fill remote-path "$share"
ui_wait entry-five.bin 20 >/dev/null || fail "B's folder not listed: $(text_of files-error 2>/dev/null)"
dl="$work/dl"
ui_fill download-dir "$dl"
ui_click download-five.bin
ui_wait toast "Done：Saved to $dl/five.bin" 60 >/dev/null || fail "no saved toast: '$(text_of toast 2>/dev/null)'"
[ "$(sha256sum <"$dl/five.bin" 2>/dev/null)" = "$(sha256sum <"$share/five.bin")" ] ||
  fail "five.bin differs from B's"
ui_shot flow-files
stamp "files"

# ---- the terminal tab runs a command in B's shell
ui_click session-tab-1
ui_wait terminal 20 >/dev/null || fail "no terminal view"
ui_wait term-sessions-btn 30 >/dev/null ||
  fail "the shell did not open: $(text_of term-status 2>/dev/null) $(text_of term-info 2>/dev/null)"
term_enter 'hostname; echo ok-$((6*7))'
ui_match terminal '(^|\n)ok-42(\n|$)' 20 || fail "no ok-42 on the terminal: $(text_of terminal)"
ui_match terminal "(^|\n)$(hostname)\nok-42" 2 || fail "no host name before ok-42: $(text_of terminal)"
ui_shot flow-terminal
stamp "terminal"

stamp "ui_flow_e2e"
if [ "$failed" != 0 ]; then
  echo "---- app"; tail -30 "$work/app-a.out"
  echo "---- B's log"; tail -20 "$work/b.log"
fi
exit $failed
