#!/usr/bin/env bash
# The terminal tab in a real window against real daemons, under what a peer's shell or a stopped
# daemon can do to it: a few kilobytes of repeats (CSI b) print a screen of characters and the
# application and its shell go on; with the application's daemon stopped (SIGSTOP) a long typed
# line waits while the window still answers a resize, and after SIGCONT the line arrives whole
# and in order.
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
need_tools "xdotool, openbox, trayer, imagemagick" xdotool openbox trayer import
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software TZ=UTC
export TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD
started=$(date +%s.%N)

alive() { kill -0 "$app_a" 2>/dev/null; }

pA=40490 pB=40491
start_directory 31285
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
ui_wait terminal 20 >/dev/null || fail "no terminal view"
ui_wait term-sessions-btn 30 >/dev/null || fail "the shell did not open: $(text_of term-status 2>/dev/null)"
stamp "shell open"

# ---- repeats: each write prints a screen of them at most; the shell goes on. cat writes them at
# once, so that the pty hands them on in frames of a few kilobytes. (A short line to type: keys of
# a long one can go astray on a loaded desktop.)
cat >"$work/rep.sh" <<SH
printf 'a\\033[9999b%.0s' \$(seq 3000) >$work/rep
cat $work/rep
echo
echo flood-\$((6*7))
SH
term_enter "bash $work/rep.sh"
for i in $(seq 60); do
  alive || break
  term_has "flood-42" 1 && break
done
if ! alive; then
  wait "$app_a" 2>/dev/null
  fail "the application ended after the repeats (status $?): $(tail -5 "$work/app-a.out")"
  exit 1
fi
term_has "flood-42" 1 || fail "no line after the repeats: $(text_of terminal | tail -3)"
ui_shot term-flood
term_enter 'clear; echo alive-$((5*5))'
term_has "alive-25" 20 || fail "the shell did not go on after the repeats: $(text_of terminal | tail -3)"
stamp "repeats"

# ---- the daemon stopped: typing waits, the window answers, the line arrives in order
# Each key is a write of its own on the channel; a few hundred fill the socket of a daemon that
# reads nothing.
line="echo sum=\$(($(printf '1+%.0s' $(seq 400))0))"
ui_click terminal
term_line 'clear'
kill -STOP "$pid_a"
xdotool type --delay 5 "$line"
win=$(xdotool search --onlyvisible --name '^tolva$' | head -1)
before=$(ui_wait terminal 5)
xdotool windowsize "$win" 1000 700
answered=""
for i in $(seq 300); do
  now=$(ui_wait terminal 1) && [ "$now" != "$before" ] && { answered=1; break; }
  sleep 0.1
done
[ -n "$answered" ] || fail "the window did not follow a resize while the daemon was stopped"
ui_shot term-daemon-stopped
kill -CONT "$pid_a"
xdotool key Return
term_has "sum=400" 60 || fail "the typed line did not arrive whole and in order: $(text_of terminal | tail -5)"
alive || fail "the application ended"
term_enter 'echo after-$((7*6))'
term_has "after-42" 20 || fail "typing did not go on: $(text_of terminal | tail -3)"
stamp "ui_term_flood_e2e"

if [ "$failed" != 0 ]; then
  echo "---- app"; tail -30 "$work/app-a.out"
  echo "---- A's log"; tail -30 "$work/a.log" 2>/dev/null
fi
exit $failed
