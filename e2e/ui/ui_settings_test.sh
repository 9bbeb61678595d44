#!/usr/bin/env bash
# The settings and diagnostics pages in a real window against real daemons: tolva-app with daemon
# A in its process, daemon B beside it. A new device name restarts A (two start lines in the log
# box); a fixed password set in the dialog lets B in and a wrong one is refused; a folder from
# the (stand-in) picker is exported; a generated key goes on the clipboard flagged secret and
# stays out of A's clipboard history; with only "Allow" on, B's listing waits for the prompt;
# the connection log shows B's connection as ongoing and Diagnostics its paths and a ping.
set -u
ui_app="$1"
library="$2"
testdir="$3"
tolva="$4"
vqs="$5"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
need_tools "xclip" xclip
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software
export TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD

field() {  # JSON PYTHON-EXPRESSION over j
  python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print('"$2"')' "$1"
}
# Scrolls the settings page until the control lies inside it: wheel notches in proportion to
# the distance, measured again after each map update.
ui_see() {  # ID
  local i r page dist last=""
  for i in $(seq 30); do
    r=$(ui_wait "$1" 5) || return 1
    page=$(ui_wait settings-flick 1) || return 0
    set -- "$1" $r $page
    dist=0
    if [ $(($3 + $5)) -gt $(($7 + $9 - 8)) ]; then
      dist=$(($3 + $5 - $7 - $9 + 8))
      [ "$3" -gt $(($7 + $9)) ] && dist=$((dist + $9 / 2))
      xdotool mousemove $(($6 + $8 / 2)) $(($7 + $9 / 2)) click --repeat $((dist / 40 + 1)) --delay 5 5
    elif [ "$3" -lt "$7" ]; then
      dist=$(($7 - $3))
      xdotool mousemove $(($6 + $8 / 2)) $(($7 + $9 / 2)) click --repeat $((dist / 40 + 1)) --delay 5 4
    else
      # In view and still: the page no longer moves.
      [ "$r" = "${last:-}" ] && return 0
      last=$r
    fi
    sleep 0.3
  done
  return 1
}
see_click() { ui_see "$1" && ui_click "$1"; }
clear_type() {  # ID TEXT
  see_click "$1" && xdotool key ctrl+a BackSpace && xdotool type --delay 20 "$2"
}

started=$(date +%s.%N)
start_directory 31260
pA=40460
pB=40461
mkdir -m 700 "$work/a" "$work/share"
printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": %s,\n  "name": "ui-a",\n  "auth": "ask",\n  "accept_click": false,\n  "accept_otp": false,\n  "ui": {"lang": "en"}\n}\n' \
  "$server_port" "$server_fp" "$pA" >"$work/a/tolva.json"
start_desktop a 1280x900
TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library" TOLVA_TEST_FOLDER_PICK="$work/share" start_app a
DISPLAY= start b $pB 乙机
ui_wait nav-settings 60 >/dev/null || fail "no shell: $(cat "$work/app-a.out")"
wait_for "$work/a/tolva.log" "tolva 起来了" 30 || fail "A did not start in the app"

# ---- the device name: saved, A restarted in the app
ui_click nav-settings
ui_wait device-name 10 >/dev/null || fail "no device-name"
clear_type device-name "ui-settings-A"
ui_click save-name
ui_wait toast "Daemon restarted" 60 >/dev/null || fail "save-name: toast '$(text_of toast 2>/dev/null)'"
got=$(req a '{"op":"status"}')
[ "$(field "$got" 'j.get("name")')" = "ui-settings-A" ] || fail "A's status name after the restart: $got"
[ "$(grep -c 'tolva 起来了' "$work/a/tolva.log")" = 2 ] || fail "A's log: $(grep -c 'tolva 起来了' "$work/a/tolva.log") start lines"
ui_click nav-diag
for i in $(seq 100); do
  [ "$(text_of diag-log 2>/dev/null | grep -c 'tolva 起来了')" = 2 ] && break
  sleep 0.1
done
[ "$(text_of diag-log 2>/dev/null | grep -c 'tolva 起来了')" = 2 ] ||
  fail "the log box holds $(text_of diag-log 2>/dev/null | grep -c 'tolva 起来了') start lines"
A=$(field "$(req a '{"op":"status"}')" 'j["server"].get("id") or ""')

# ---- a fixed password through the dialog lets B in
ui_click nav-settings
see_click who-secret-password
ui_wait new-pw-1 10 >/dev/null || fail "no new-password dialog"
ui_type new-pw-1 "pw-e2e-4242"
ui_type new-pw-2 "pw-e2e-4242"
ui_click new-pw-ok
ui_gone new-pw-1 10 || fail "the password dialog stayed: $(text_of new-pw-error 2>/dev/null)"
for i in $(seq 100); do
  [ "$(field "$(req a '{"op":"settings"}')" 'j.get("password_set")')" = True ] && break
  sleep 0.1
done
ui_wait change-password 10 >/dev/null || fail "no change-password after setting one"
# The wrong password's refusal is awaited while the folder is added.
VQS_PASSWORD=wrong-pass "$vqs" --dir "$work/b" 127.0.0.1:$pA ls '~' >"$work/ls-wrong.out" 2>&1 &
wrong=$!
pids+=($wrong)

# ---- a folder from the picker is exported and listed by B
touch "$work/share/from-a.txt"
see_click export-add
ui_click export-pick
ui_wait export-path "$work/share" 10 >/dev/null || fail "the picker's folder is not in the field: $(text_of export-path)"
ui_click export-ok
ui_see export-1 || fail "the export is not listed"
wait "$wrong" && fail "a wrong password listed: $(cat "$work/ls-wrong.out")"
grep -q '不认这个密码：密码不对' "$work/ls-wrong.out" || fail "wrong password: $(cat "$work/ls-wrong.out")"
VQS_PASSWORD=pw-e2e-4242 "$vqs" --dir "$work/b" 127.0.0.1:$pA ls '~' >"$work/ls-home.out" 2>&1 ||
  fail "the fixed password: $(cat "$work/ls-home.out")"
exports=$(field "$(req a '{"op":"settings"}')" 'json.dumps(j.get("exports"), separators=(",", ":"))')
[ "$exports" = "[{\"path\":\"~\",\"readonly\":false},{\"path\":\"$work/share\",\"readonly\":false}]" ] ||
  fail "exports: $exports"
"$vqs" --dir "$work/b" 127.0.0.1:$pA ls "$work/share" >"$work/ls-share.out" 2>&1 ||
  fail "B lists the export: $(cat "$work/ls-share.out")"
grep -q from-a.txt "$work/ls-share.out" || fail "the export's listing: $(cat "$work/ls-share.out")"
ui_shot settings-en

# ---- the key pair: generated, copied flagged secret, kept out of the history
see_click who-secret-key
ui_click key-gen
ui_wait key-copy 20 >/dev/null || fail "no key-copy after key-gen"
ui_gone settings-busy 10 || fail "the page stayed busy"
see_click key-copy
ui_wait toast 10 >/dev/null
for i in $(seq 50); do
  clip=$(clip_out "$DISPLAY")
  [ "${clip#tolva-ed25519-private }" != "$clip" ] && break
  sleep 0.1
done
[ "${clip#tolva-ed25519-private }" != "$clip" ] || fail "clipboard after key-copy: '${clip:0:40}'"
hint=$(timeout 5 xclip -selection clipboard -t x-kde-passwordManagerHint -o 2>&1)
[ "$hint" = secret ] || fail "the clipboard's password-manager hint: '$hint'"
# A plain text copied after the key is recorded: the history watcher has seen the key by then.
clip_in "$DISPLAY" "after-the-key"
for i in $(seq 100); do
  history=$(req a '{"op":"clip_history","act":"list"}')
  grep -q 'after-the-key' <<<"$history" && break
  sleep 0.1
done
grep -q 'after-the-key' <<<"$history" || fail "A's clipboard history misses a plain text: ${history:0:300}"
grep -q 'tolva-ed25519-private' <<<"$history" && fail "A's clipboard history lists the key"

# ---- passwords off, only Allow on: B's listing waits for the prompt
see_click who-secret-password
ui_click pw-off-ok
see_click who-secret-key
ui_click key-off-ok
for i in $(seq 100); do
  s=$(req a '{"op":"settings"}')
  [ "$(field "$s" 'j.get("password_set")')" = False ] && [ "$(field "$s" 'j.get("key_set")')" = False ] && break
  sleep 0.1
done
see_click who-click-switch
for i in $(seq 100); do
  [ "$(field "$(req a '{"op":"settings"}')" 'j.get("accept_click")')" = True ] && break
  sleep 0.1
done
[ "$(field "$(req a '{"op":"settings"}')" 'j.get("accept_click")')" = True ] || fail "who-click did not turn accept_click on"
"$vqs" --dir "$work/b" 127.0.0.1:$pA ls '~' >"$work/ls-ask.out" 2>&1 &
lister=$!
pids+=($lister)
ui_wait ask-dialog 30 >/dev/null || fail "no prompt for B's listing"
ui_click ask-allow
wait "$lister" || fail "the allowed listing: $(cat "$work/ls-ask.out")"
ui_shot settings-en-who

# ---- the connection log and the diagnostics of B's connection
see_click open-connlog
ui_wait connlog-live-0 "Ongoing" 20 >/dev/null || fail "no ongoing entry: $(text_of connlog-title-0 2>/dev/null)"
ui_shot connlog
ui_click connlog-back
ui_gone page-connlog 5 || fail "the connection log stayed"
B=$(field "$(req a '{"op":"status"}')" 'j["peers"][0]["id"] if j.get("peers") else ""')
[ -n "$B" ] || fail "A lists no connection"
ui_click nav-diag
ui_wait "diag-conn-$B" 20 >/dev/null || fail "Diagnostics lacks B's connection"
ui_wait diag-path-0 10 >/dev/null || fail "Diagnostics lacks B's path"
grep -q "127.0.0.1:$pB" <<<"$(text_of diag-path-0)" || fail "B's path: $(text_of diag-path-0)"
ui_click "diag-ping-btn-$B"
for i in $(seq 100); do
  [[ "$(text_of "diag-ping-$B" 2>/dev/null)" =~ ^RTT\ [0-9.]+\ ms$ ]] && break
  sleep 0.1
done
[[ "$(text_of "diag-ping-$B" 2>/dev/null)" =~ ^RTT\ [0-9.]+\ ms$ ]] || fail "ping: '$(text_of "diag-ping-$B" 2>/dev/null)'"
ui_shot diag

# ---- the page in Chinese
ui_click nav-settings
see_click language-zh
ui_wait save-name "保存" 10 >/dev/null || fail "no Chinese texts: $(text_of save-name)"
ui_see device-name
ui_shot settings-zh
see_click language-en
ui_wait save-name "Save" 10 >/dev/null || fail "back to English: $(text_of save-name)"

echo "ui_settings_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
if [ "$failed" != 0 ]; then
  echo "---- app"
  tail -30 "$work/app-a.out"
  echo "---- A's log"
  tail -30 "$work/a/tolva.log"
fi
exit $failed
