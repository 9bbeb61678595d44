#!/usr/bin/env bash
# The home page over the real library while things go wrong, A's daemon running beside the program
# with the default, unresolvable server: the server's error follows "Connecting to server…"; the
# connect box keeps the digits of a pasted ID and refuses a text that names no peer; A's daemon
# stopped (SIGSTOP) is reported as not answering while the window keeps working and the program
# gains no pile of waiting threads, and is used again once it goes on; killed, it is reported as
# not running, and used again once it is back.
set -u
ui_app="$1"
library="$2"
tolva="$3"
here="$(dirname "$0")/.."

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software \
  TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG

threads_of() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

pA=40480
mkdir -p -m 700 "$work/a"
# The default server; its pin is never used, the name never resolves.
printf '{\n  "server": "rendezvous.tolva.invalid:31150",\n  "server_fp": "%s",\n  "port": %s,\n  "ui": {"lang": "en"}\n}\n' \
  "$(printf 'a%.0s' $(seq 64))" "$pA" >"$work/a/tolva.json"
start a "$pA" 甲机

started=$(date +%s.%N)
export TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library"
start_desktop a 1280x800
start_app a
ui_wait my-id 60 >/dev/null || fail "no my-id: $(cat "$work/app-a.out")"

# ---- the server cannot be resolved: its words after "Connecting to server…"
text_has server-line "Connecting to server…（" 60 ||
  fail "server line: '$(text_of server-line)' $(tail -3 "$work/a/tolva.log")"
text_has server-line "rendezvous.tolva.invalid" 5 || fail "no server error: '$(text_of server-line)'"
ui_gone local-problem 1 || fail "a problem shown while the daemon answers"
ui_shot local-server-error
stamp "server error shown"

# ---- the connect box: typed junk filtered, then refused and not remembered; a pasted ID kept
ui_click peer-id
xdotool type --delay 20 'abc def/_!'
text_has peer-id "abc def" 5 || fail "typed: '$(text_of peer-id)'"
xdotool key Return
ui_wait toast "Not a device ID, IP:port or fingerprint: abcdef" 5 >/dev/null ||
  fail "no refusal: '$(text_of toast 2>/dev/null)'"
ui_gone "strip-close-abcdef" 1 || fail "a session for abcdef"
[ ! -e "$work/a/app_recent.json" ] || ! grep -q abcdef "$work/a/app_recent.json" ||
  fail "abcdef remembered: $(cat "$work/a/app_recent.json")"
xdotool key ctrl+a BackSpace
clip_in "$DISPLAY" $'123\u00a0456\u00a0789\n'
xdotool key ctrl+v
text_has peer-id "123456789" 5 || fail "pasted: '$(text_of peer-id)'"
[ "$(text_of peer-id)" = 123456789 ] || fail "pasted: '$(text_of peer-id)'"
xdotool key ctrl+a BackSpace

# ---- stopped: not answering, the window still works, no pile of threads
app=$app_a
before=$(threads_of "$app")
kill -STOP "$pid_a"
stopped=$SECONDS
text_has local-problem-title "The local tolva does not answer" 40 ||
  fail "stopped daemon: '$(text_of local-problem-title 2>/dev/null)' / '$(text_of server-line 2>/dev/null)'"
stamp "stopped daemon reported after $((SECONDS - stopped)) s"
text_has local-problem-hint "kill -CONT" 2 || fail "hint: '$(text_of local-problem-hint 2>/dev/null)'"
text_has local-problem-why "不回话" 2 || fail "why: '$(text_of local-problem-why 2>/dev/null)'"
ui_gone server-line 1 || fail "the server line stayed beside the problem"
ui_shot local-stuck
ui_click nav-diag
ui_wait page-diag 10 >/dev/null || fail "the window did not follow a click while the daemon was stopped"
ui_click nav-home
ui_wait page-home 10 >/dev/null || fail "not back home"
while [ $((SECONDS - stopped)) -lt 45 ]; do sleep 1; done
after=$(threads_of "$app")
echo "threads: $before before the stop, $after after $((SECONDS - stopped)) s"
[ "$after" -le $((before + 12)) ] || fail "threads grew from $before to $after with the daemon stopped"
kill -CONT "$pid_a"
ui_gone local-problem 20 || fail "no recovery after SIGCONT: '$(text_of local-problem-title 2>/dev/null)'"
text_has server-line "Connecting to server…" 5 || fail "after SIGCONT: '$(text_of server-line)'"
stamp "back after SIGCONT"

# ---- killed: not running, what to do; back once it runs again
kill -9 "$pid_a"
wait "$pid_a" 2>/dev/null
text_has local-problem-title "The local tolva is not running" 20 ||
  fail "killed daemon: '$(text_of local-problem-title 2>/dev/null)'"
text_has local-problem-hint "Start tolva again" 2 || fail "hint: '$(text_of local-problem-hint 2>/dev/null)'"
text_has local-problem-why "tolva.sock" 2 || fail "why: '$(text_of local-problem-why 2>/dev/null)'"
ui_shot local-gone
start a "$pA" 甲机
ui_gone local-problem 20 || fail "no recovery after the restart"
text_has server-line "Connecting to server…" 5 || fail "after the restart: '$(text_of server-line)'"
stamp "back after the restart"

echo "ui_local_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
if [ "$failed" != 0 ]; then
  echo "---- app"; tail -30 "$work/app-a.out"
  echo "---- A's log"; tail -20 "$work/a.log" 2>/dev/null
fi
exit $failed
