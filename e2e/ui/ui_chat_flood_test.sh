#!/usr/bin/env bash
# A viewer that sends chat lines without pause: B is tolva-app with its daemon in its process, A
# a daemon without interface whose scripted viewer opens B's desktop and sends 10,000 lines as
# fast as the stream takes them. B's application stays under a memory bound, its floating window
# ends with the newest lines (the newest 500 kept), and B can still answer in it.
set -u
ui_app="$1"
tolva="$2"
testdir="$3"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
need_tools "xvfb, openbox, trayer, xdotool, imagemagick" Xvfb openbox trayer xdotool import
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9 LANG=C.UTF-8
export QT_QUICK_BACKEND=software
unset TOLVA_DIR TOLVA_FFI_LIB SPDLOG_LEVEL

# The bound on how much B's application may grow while the lines come in.
grow_mb=200
lines=10000

started=$(date +%s.%N)
start_directory 31295
pA=40395
pB=40396

# B's daemon first, to give it a password that A proves.
start b $pB 乙机
B=$(my_id b)
[ -n "$B" ] || { fail "B has no device ID"; exit 1; }
take_password b chat-flood-pw
start a $pA 甲机
A=$(my_id a)
prove_password a "$B" chat-flood-pw
kill "$pid_b"
wait "$pid_b" 2>/dev/null

start_desktop b 1300x800
COMPUTERNAME=乙机 TOLVA_DIR="$work/b" start_app b
ui_wait peer-id 90 >/dev/null || { fail "B shows no home page: $(tail -5 "$work/app-b.out")"; exit 1; }
# A reaches B's desktop before the flood starts (B's daemon may still be registering).
reached=""
for i in $(seq 6); do
  python3 "$here/desktop_viewer.py" reply "$work/a/tolva.sock" "$B" "" 2>/dev/null |
    grep -q '"ok":true' && { reached=1; break; }
done
[ -n "$reached" ] || { fail "A does not reach B's desktop"; exit 1; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$app_b/status"; }
before=$(rss_kb)
stamp "B's application: $((before / 1024)) MB"

# ---- the flood, with B's memory sampled until its window shows the last line
python3 "$here/desktop_viewer.py" chat "$work/a/tolva.sock" "$B" $lines "still here" \
  >"$work/viewer.out" 2>&1 &
viewer=$!
pids+=($viewer)
python3 - "$app_b" "$before" "$grow_mb" "$viewer" "$ui_map" "host-chat-$A" "flood line $((lines - 1))" \
  >"$work/rss.out" <<'PY'
import json, os, sys, time
pid, before, grow_mb, viewer, ui_map, key, last = sys.argv[1:8]
before, grow_mb = int(before), int(grow_mb)
def rss():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS"):
            return int(line.split()[1])
def ended(p):
    try:
        return open("/proc/%s/stat" % p).read().split(")")[-1].split()[0] in "ZX"
    except OSError:
        return True
peak = before
deadline = time.monotonic() + 100
shown = False
gone_at = None
while time.monotonic() < deadline:
    # A viewer that failed ends the wait a little later.
    if gone_at is None and ended(viewer):
        gone_at = time.monotonic()
    if gone_at is not None and time.monotonic() > gone_at + 15:
        break
    try:
        peak = max(peak, rss())
    except OSError:
        print("gone", peak // 1024)
        sys.exit(1)
    if peak - before > grow_mb * 1024:
        os.kill(int(viewer), 9)
        print("over", peak // 1024)
        sys.exit(1)
    try:
        e = json.load(open(ui_map)).get(key)
    except (OSError, ValueError):
        e = None
    if e is not None and (e.get("text") or "").endswith(last):
        shown = True
        break
    time.sleep(0.1)
print("peak" if shown else "late", peak // 1024)
sys.exit(0 if shown else 1)
PY
sampled=$?
read -r how peak_mb <"$work/rss.out"
stamp "$(head -1 "$work/viewer.out")"
echo "ui_chat_flood: B from $((before / 1024)) MB to a peak of $peak_mb MB over $lines lines (bound: $grow_mb MB more)"
[ "$sampled" = 0 ] || fail "B's window after the flood ($how at $peak_mb MB): '$(text_of "host-chat-$A" | tail -2)'"
[ "$sampled" = 0 ] || { cat "$work/viewer.out"; tail -20 "$work/app-b.out"; tail -20 "$work/a.log"; exit 1; }
kill -0 "$app_b" 2>/dev/null || { fail "B's application ended: $(tail -5 "$work/app-b.out")"; exit 1; }
# The daemon's event stream may drop lines for an interface that reads slowly: the newest 500
# that arrived, the last one sent among them.
n=$(text_of "host-chat-$A" | wc -l)
[ "$n" = 500 ] || fail "B's window holds $n lines"
ui_shot chat-flood-b

# ---- B still answers in its window, and the viewer gets the line
ui_click chat-input
xdotool type --delay 20 "still here"
xdotool key Return
text_has "host-chat-$A" "flood line $((lines - 1))"$'\n'"still here" 20 ||
  fail "B's answer after the flood: '$(text_of "host-chat-$A" | tail -2)'"
wait "$viewer" 2>/dev/null
grep -qx "answer: still here" "$work/viewer.out" || fail "the viewer: $(cat "$work/viewer.out")"

ui_call '{"method":"quit"}'
wait_gone 30 "$app_b" || fail "B's application did not quit"
stamp "ui_chat_flood_e2e"
if [ "$failed" != 0 ]; then
  echo "---- viewer"
  cat "$work/viewer.out"
  echo "---- app b"
  tail -20 "$work/app-b.out"
  echo "---- a"
  tail -20 "$work/a.log"
fi
exit $failed
