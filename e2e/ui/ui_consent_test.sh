#!/usr/bin/env bash
# What one Allow grants, in a real window over the real library, its daemon in the program's
# process and asking when someone connects: B lists A's files, A's prompt names the files and
# says that Allow grants only them; B's desktop window then opens A's screen on the same
# connection, and A is asked again, naming the desktop. While B watches, A's Active row names what
# B used and says that it controls this screen, and a mark over every page says who does; both go
# when B's window closes.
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
need_tools "xvfb, openbox, trayer, xdotool, imagemagick" Xvfb openbox trayer xdotool import
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software \
  TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD

started=$(date +%s.%N)
pA=40480 pB=40481
A=127.0.0.1:$pA
start_directory 31280

# ---- B: a daemon of its own, and a screen for its desktop window
start_desktop b 1024x700
start b $pB 乙机

# ---- A: the application on its own screen, asking when someone connects
start_desktop a 1280x800
write_config a "$pA"
python3 - "$work/a/tolva.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c.update({"name": "甲机", "accept_otp": False, "accept_click": True, "ui": {"lang": "en"}})
json.dump(c, open(sys.argv[1], "w"), ensure_ascii=False, indent=2)
PY
TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library" start_app a
ui_wait my-id 60 >/dev/null || fail "no my-id: $(tail -5 "$work/app-a.out")"
mkdir "$work/tree"
printf x >"$work/tree/only-file"

# ---- the files: the prompt names them and what Allow grants
stamp "B lists"
"$vqs" --dir "$work/b" "$A" ls "$work/tree" >"$work/ls.out" 2>&1 &
lister=$!
pids+=($lister)
ui_wait ask-dialog 30 >/dev/null || fail "no prompt for B's ls: $(cat "$work/ls.out")"
ui_wait ask-name 乙机 5 >/dev/null || fail "the prompt's name: '$(text_of ask-name 2>/dev/null)'"
ui_wait ask-wants "wants: Files" 5 >/dev/null ||
  fail "the first prompt wants '$(text_of ask-wants 2>/dev/null)'"
ui_wait ask-scope "Allow lets it use only this; for anything else you are asked again" 5 \
  >/dev/null || fail "the prompt's scope line: '$(text_of ask-scope 2>/dev/null)'"
ui_shot consent-prompt-files
ui_click ask-allow
wait "$lister" || fail "B's ls after Allow: $(cat "$work/ls.out")"
grep -q ' only-file$' "$work/ls.out" || fail "B's listing: $(cat "$work/ls.out")"
ui_gone ask-dialog 10 || fail "the first prompt stayed"
# B's row, under the name A knows B's connection by.
B=$(python3 - "$ui_map" <<'PY'
import json, sys, time
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    try:
        keys = [k for k in json.load(open(sys.argv[1])) if k.startswith("active-used-")]
    except (OSError, ValueError):
        keys = []
    if keys:
        print(keys[0][len("active-used-"):])
        break
    time.sleep(0.1)
PY
)
[ -n "$B" ] || fail "A's Active card names no service B used"
ui_wait "active-used-$B" "Used: Files" 5 >/dev/null ||
  fail "A's Active row after the listing: '$(text_of "active-used-$B" 2>/dev/null)'"
ui_gone "active-denied-$B" 2 || fail "A's row names a refusal: $(text_of "active-denied-$B")"

# ---- the desktop on the same connection: asked again, naming it
stamp "B opens the desktop"
DISPLAY=$display_b XDG_RUNTIME_DIR="$work/run-b" start_app w --desk "$A" --dir "$work/b" --title "T 甲机"
ui_use a
ui_wait ask-wants "wants: Remote desktop" 60 >/dev/null ||
  fail "no second prompt naming the desktop: '$(text_of ask-wants 2>/dev/null)' $(tail -5 "$work/app-w.out")"
ui_shot consent-prompt-desktop
ui_click ask-allow
ui_gone ask-dialog 10 || fail "the second prompt stayed"

# ---- being viewed: the mark over the window and the Active row
stamp "B watches"
ui_wait viewed-banner "乙机 is viewing and controlling this screen" 60 >/dev/null ||
  fail "no being-viewed mark: '$(text_of viewed-banner 2>/dev/null)' $(tail -5 "$work/app-w.out")"
ui_wait "active-mark-$B" "◉ Controlling this screen" 10 >/dev/null ||
  fail "the Active row's mark: '$(text_of "active-mark-$B" 2>/dev/null)'"
ui_wait "active-used-$B" "Used: Remote desktop、Files" 20 >/dev/null ||
  fail "the Active row's services: '$(text_of "active-used-$B" 2>/dev/null)'"
ui_gone "active-denied-$B" 2 || fail "A's row names a refusal: $(text_of "active-denied-$B")"
rows=$(python3 -c 'import json,sys; print(sum(1 for k in json.load(open(sys.argv[1])) if k.startswith("active-used-")))' "$ui_map")
[ "$rows" = 1 ] || fail "B has $rows Active rows, not one connection"
ui_shot consent-viewed

# ---- B's window closes: the mark goes
ui_use w
ui_call '{"method":"quit"}'
wait_gone 20 "$app_w" || fail "B's desktop window did not close"
ui_use a
ui_gone viewed-banner 30 || fail "the being-viewed mark stayed: '$(text_of viewed-banner 2>/dev/null)'"
ui_gone "active-mark-$B" 10 || fail "the Active row's mark stayed"
ui_shot consent-after

echo "ui_consent_e2e: $(python3 -c "import time;print(round(time.time()-$started,1))") s"
if [ "$failed" != 0 ]; then
  echo "---- app"; tail -30 "$work/app-a.out"
  echo "---- viewer"; tail -20 "$work/app-w.out"
fi
exit $failed
