#!/usr/bin/env bash
# The files tab's downloads keep the user's files, in a real window over the real library (its
# daemon in the program's process) against a second daemon B: a double-click starts one copy
# and its Download button waits while it runs; a download into a target that a stopped `vqs cp`
# holds is refused at once with the receiver's text; a local file of the same name stays and the
# download lands as "name (1)"; links planted in the download folder (under the target's name,
# the part file's and a folder's) are never written through; names with ":" and "\" arrive as
# they are; a name that is not UTF-8 is left out of the list and named, and a folder download
# names what it left out. Every saved file is byte for byte the source (sha256).
set -u
ui_app="$1"
library="$2"
tolva="$3"
testdir="$4"
vqs="$5"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software \
  TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD

started=$(date +%s.%N)
same() { [ "$(sha256sum <"$1")" = "$(sha256sum <"$2")" ]; }
enabled_of() {  # ID: the control's enabled state in the map
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]]["enabled"])' \
    "$ui_map" "$1" 2>/dev/null
}
# Stops the process whose pid PIDFILE holds once FILE has bytes (in the background, its pid in
# $hold; ready once $work/hold.ready exists).
hold_when_growing() {  # FILE PIDFILE
  rm -f "$work/hold.ready"
  python3 - "$1" "$2" "$work/hold.ready" >"$work/hold.out" 2>&1 <<'PY' &
import os, signal, sys, time
open(sys.argv[3], "w").close()
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        if os.stat(sys.argv[1]).st_size > 0:
            pid = int(open(sys.argv[2]).read())
            os.kill(pid, signal.SIGSTOP)
            print("held", os.stat(sys.argv[1]).st_size)
            sys.exit(0)
    except (FileNotFoundError, ValueError):
        pass
    time.sleep(0.0002)
sys.exit(1)
PY
  hold=$!
  for i in $(seq 100); do [ -e "$work/hold.ready" ] && break; sleep 0.05; done
}

# Closes the finished jobs, so that the panel covers no entry of the list.
close_jobs() {
  local i
  for i in $(seq 20); do
    [ "$(text_of job-button-0 2>/dev/null)" = Close ] || return 0
    ui_click job-button-0
    sleep 0.2
  done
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
write_config b "$pB"
start b "$pB" 乙机
take_password b pw-of-b

# B's folder: a 64 MiB file (resumable), a small one, a folder, odd names, names not UTF-8.
share="$work/share"
mkdir -p "$share/tree/sub" "$share/mixed"
head -c 67108864 /dev/urandom >"$share/big.bin"
echo "B's version of old.txt" >"$share/old.txt"
head -c 5242880 /dev/urandom >"$share/five.bin"
echo inner >"$share/tree/sub/inner.txt"
echo colon >"$share/a:b.txt"
echo backslash >"$share/back\\slash.txt"
echo ok >"$share/mixed/ok.txt"
echo bad >"$share/mixed/"$'\xfe'".txt"
echo bad >"$share/bad"$'\xff'".bin"
mtime=$(stat -c %Y "$share/big.bin")

export TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library"
start_desktop a 1280x800
start_app a
ui_wait my-id 60 >/dev/null || fail "no my-id: $(cat "$work/app-a.out")"
for i in $(seq 100); do
  [ -S "$work/a/tolva.sock" ] && req a '{"op":"status"}' >/dev/null 2>&1 && break
  sleep 0.1
done
prove_password a "127.0.0.1:$pB" pw-of-b "A's login on B"

ui_fill peer-id "127.0.0.1:$pB"
ui_wait "layer-127.0.0.1:$pB" 30 >/dev/null || fail "no session page for B: $(tail -5 "$work/app-a.out")"
ui_click session-tab-2
ui_wait remote-path 30 >/dev/null || fail "no files tab"
ui_fill remote-path "$share"
ui_wait entry-big.bin 20 >/dev/null || fail "B's folder not listed: $(text_of files-error 2>/dev/null)"

# ---- a name that is not UTF-8 is left out of the list and named
text_has files-not-listed 'bad\xff.bin' 10 || fail "the name not UTF-8 is not named: $(text_of files-not-listed 2>/dev/null)"
python3 - "$ui_map" <<'PY' || fail "an entry with a name that is not UTF-8 is listed"
import json, sys
sys.exit(1 if any(k.startswith("entry-bad") for k in json.load(open(sys.argv[1]))) else 0)
PY
ui_shot files-safety-listed

# ---- a double-click starts one copy; its Download button waits while it runs
dl="$work/dl"
ui_fill download-dir "$dl"
echo "$pid_b" >"$work/b.pid"
hold_when_growing "$dl/.big.bin.tolva-part-67108864-$mtime" "$work/b.pid"
r=$(ui_wait download-big.bin 10) || fail "no Download button"
set -- $r
xdotool mousemove $(($1 + $3 / 2)) $(($2 + $4 / 2)) click --repeat 2 --delay 80 1
wait "$hold" || fail "the part file never grew: $(cat "$work/hold.out")"
ui_wait job-button-0 Stop 10 >/dev/null || fail "no running job"
for i in $(seq 50); do [ "$(enabled_of download-big.bin)" = False ] && break; sleep 0.1; done
[ "$(enabled_of download-big.bin)" = False ] || fail "the Download button is enabled while its copy runs"
ui_shot files-safety-double-click
kill -CONT "$pid_b"
ui_wait toast "Done：Saved to $dl/big.bin" 60 >/dev/null || fail "the double-clicked download: $(text_of toast 2>/dev/null)"
ui_gone job-1 1 || fail "a double-click started two jobs"
same "$share/big.bin" "$dl/big.bin" || fail "big.bin differs after the double-click"
[ "$(ls -A "$dl")" = big.bin ] || fail "the double-click left: $(ls -A "$dl")"
for i in $(seq 50); do [ "$(enabled_of download-big.bin)" = True ] && break; sleep 0.1; done
[ "$(enabled_of download-big.bin)" = True ] || fail "the Download button stays disabled"
stamp "double-click"

# ---- a target that another copy holds: refused at once with the receiver's text
busy="$work/busy"
mkdir -p "$busy"
ui_fill download-dir "$busy"
rm -f "$work/vqs.pid"
hold_when_growing "$busy/.big.bin.tolva-part-67108864-$mtime" "$work/vqs.pid"
bash -c 'echo $$ >"$1"; shift; exec "$@"' - "$work/vqs.pid" \
  "$vqs" --dir "$work/a" "127.0.0.1:$pB" cp ":$share/big.bin" "$busy" >"$work/vqs.out" 2>&1 &
vqs_pid=$!
wait "$hold" || fail "vqs cp's part file never grew: $(cat "$work/hold.out" "$work/vqs.out")"
ui_click download-big.bin
text_has toast "正在由另一个传输写入" 20 || fail "no refusal of the held target: $(text_of toast 2>/dev/null)"
ui_shot files-safety-busy
kill -CONT "$vqs_pid"
wait "$vqs_pid" || fail "vqs cp after the refusal: $(cat "$work/vqs.out")"
same "$share/big.bin" "$busy/big.bin" || fail "vqs cp's big.bin differs"
[ "$(ls -A "$busy")" = big.bin ] || fail "the refused download left: $(ls -A "$busy")"
stamp "busy target"

# ---- a local file of the same name stays; the download lands beside it
echo "my precious local edits" >"$dl/old.txt"
ui_fill download-dir "$dl"
ui_click download-old.txt
ui_wait toast "Done：Saved to $dl/old (1).txt" 30 >/dev/null || fail "the download over a local file: $(text_of toast 2>/dev/null)"
[ "$(cat "$dl/old.txt")" = "my precious local edits" ] || fail "the local old.txt was replaced"
same "$share/old.txt" "$dl/old (1).txt" || fail "old (1).txt differs"
stamp "local file kept"

# ---- links planted in the download folder are never written through
planted="$work/planted"
victim="$work/victim"
elsewhere="$work/elsewhere"
mkdir -p "$planted" "$elsewhere"
echo "not yours" >"$victim"
ln -s "$victim" "$planted/five.bin"
ln -s "$victim" "$planted/.big.bin.tolva-part-67108864-$mtime"
ln -s "$victim" "$planted/.old.txt.tolva-tmp"
ln -s "$elsewhere" "$planted/tree"
close_jobs
ui_fill download-dir "$planted"
ui_click download-five.bin
ui_wait toast "Done：Saved to $planted/five (1).bin" 30 >/dev/null || fail "five.bin over a link: $(text_of toast 2>/dev/null)"
ui_click download-big.bin
ui_wait toast "Done：Saved to $planted/big.bin" 60 >/dev/null || fail "big.bin over a planted part file: $(text_of toast 2>/dev/null)"
ui_click download-old.txt
ui_wait toast "Done：Saved to $planted/old.txt" 30 >/dev/null || {
  ui_shot files-safety-planted-tmp
  fail "old.txt over a planted temporary file: $(text_of toast 2>/dev/null)"
}
ui_click download-tree
ui_wait toast "Done：Saved to $planted/tree (1)" 30 >/dev/null || fail "tree over a folder link: $(text_of toast 2>/dev/null)"
[ "$(cat "$victim")" = "not yours" ] || fail "a planted link was written through"
[ -z "$(ls -A "$elsewhere")" ] || fail "the folder link was written through: $(ls -A "$elsewhere")"
same "$share/five.bin" "$planted/five (1).bin" || fail "five (1).bin differs"
same "$share/big.bin" "$planted/big.bin" || fail "big.bin over the planted part file differs"
same "$share/old.txt" "$planted/old.txt" || fail "old.txt over the planted temporary file differs"
same "$share/tree/sub/inner.txt" "$planted/tree (1)/sub/inner.txt" || fail "tree (1) differs"
[ -L "$planted/five.bin" ] && [ -L "$planted/tree" ] || fail "the planted links under the targets' names are gone"
stamp "planted links"

# ---- names with ":" and "\" arrive as they are
names="$work/names"
close_jobs
ui_fill download-dir "$names"
ui_click "download-a:b.txt"
ui_wait toast "Done：Saved to $names/a:b.txt" 30 >/dev/null || fail "a:b.txt: $(text_of toast 2>/dev/null)"
ui_click "download-back\\slash.txt"
ui_wait toast "Done：Saved to $names/back\\slash.txt" 30 >/dev/null || fail "back\\slash.txt: $(text_of toast 2>/dev/null)"
same "$share/a:b.txt" "$names/a:b.txt" || fail "a:b.txt differs"
same "$share/back\\slash.txt" "$names/back\\slash.txt" || fail "back\\slash.txt differs"
[ "$(ls -A "$names" | sort | tr '\n' ' ')" = 'a:b.txt back\slash.txt ' ] || fail "the odd names landed as: $(ls -A "$names")"
stamp "odd names"

# ---- a folder download names what it left out
ui_click download-mixed
text_has toast 'Done：Saved to '"$names"'/mixed  ·  1 left out: \xfe.txt（名字不是 UTF-8，传不了）' 30 ||
  fail "the folder's left-out name: $(text_of toast 2>/dev/null)"
same "$share/mixed/ok.txt" "$names/mixed/ok.txt" || fail "mixed/ok.txt differs"
[ "$(ls -A "$names/mixed")" = ok.txt ] || fail "mixed holds: $(ls -A "$names/mixed")"
ui_shot files-safety-left-out
stamp "left out"

if [ "$failed" != 0 ]; then
  echo "---- app"; tail -30 "$work/app-a.out"
  echo "---- B's log"; tail -40 "$work/b.log" 2>/dev/null
fi
exit $failed
