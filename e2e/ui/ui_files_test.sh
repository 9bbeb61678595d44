#!/usr/bin/env bash
# The files tab in a real window over the real library, its daemon in the program's process,
# against a second daemon B: the tab lists B's folder (hidden entries only on request, folders
# first in time order), a file and a nested folder download byte-identical with no temporary
# file left, a large download stopped half-way leaves its part file and the next one continues
# it, as it continues a part file named as vqs cp names it, three uploads stop at the one
# whose source is gone, an upload onto a name B holds lands beside B's file, and the mount dialog
# shows the daemon's refusal of a drive letter; the folder mounts (with /dev/fuse), is written
# through, opened and unmounted; a folder B shows to A opens a page listing it until B stops. One
# run of the program, in a private mount namespace.
set -u
export TOLVA_NETNS_MOUNT=1
ui_app="$1"
library="$2"
tolva="$3"
testdir="$4"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software \
  TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD

started=$(date +%s.%N)
at() { echo "$1: $(python3 -c "import time;print(round(time.time()-$started,1))") s"; }

pA=40470 pB=40471
start_directory 31270
write_config a "$pA"
python3 - "$work/a/tolva.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c.update({"name": "甲机", "ui": {"lang": "en", "files_sort": "time"}, "features": {"present": True}})
json.dump(c, open(sys.argv[1], "w"), ensure_ascii=False, indent=2)
PY
share="$work/share"
write_config b "$pB"
python3 - "$work/b/tolva.json" "$share" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c.update({"features": {"file": True, "mount": True},
          "exports": [{"path": sys.argv[2], "readonly": False}]})
json.dump(c, open(sys.argv[1], "w"), ensure_ascii=False, indent=2)
PY
start b "$pB" 乙机
take_password b pw-of-b
B=$(id_of b)

# B's folder: a hidden file, an old file, a newer folder with a nested tree, a 5 MiB file and a
# 64 MiB one (above the resume size).
mkdir -p "$share/tree/sub/deeper"
echo hidden >"$share/.hid"
echo old >"$share/old.txt"
head -c 5242880 /dev/urandom >"$share/five.bin"
head -c 12345 /dev/urandom >"$share/tree/sub/deeper/n.bin"
echo top >"$share/tree/top.txt"
head -c 67108864 /dev/urandom >"$share/big.bin"
touch -d '2001-01-01' "$share/old.txt"
touch -d '2030-01-01' "$share/five.bin"
touch -d '2000-01-01' "$share/tree"
dl="$work/dl"

up="$work/up"
mkdir -p "$up"
echo one >"$up/one.txt"
echo three >"$up/three.txt"
printf '%s\n' "$up/one.txt" "$up/two.txt" "$up/three.txt" >"$work/pick"
# A folder B shows to A.
shown="$work/shown"
mkdir -p "$shown"
echo shown >"$shown/shown-only.txt"

# The app's home holds its mount folders; its file manager is a stub that records its arguments.
mkdir -p "$work/home" "$work/bin"
cat >"$work/bin/xdg-open" <<SH
#!/bin/sh
printf '%s\n' "\$@" >>"$work/xdg-open.args"
SH
chmod +x "$work/bin/xdg-open"
export TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library" TOLVA_TEST_FILES_PICK="$work/pick"
start_desktop a 1280x800
outer_home=$HOME outer_path=$PATH
export HOME="$work/home" PATH="$work/bin:$PATH"
start_app a
export HOME="$outer_home" PATH="$outer_path"
ui_wait my-id 60 >/dev/null || fail "no my-id: $(cat "$work/app-a.out")"
for i in $(seq 100); do
  [ -S "$work/a/tolva.sock" ] && req a '{"op":"status"}' >/dev/null 2>&1 && break
  sleep 0.1
done
prove_password a "127.0.0.1:$pB" pw-of-b "A's login on B"
prove_password a "$B" pw-of-b "A's login on B by its ID"
A=$(id_of a)
take_password a pw-of-a
prove_password b "$A" pw-of-a "B's login on A"

# ---- the tab lists B's folder
ui_fill peer-id "127.0.0.1:$pB"
ui_wait "layer-127.0.0.1:$pB" 30 >/dev/null || {
  ui_shot files-no-session
  fail "no session page for B: $(tail -5 "$work/app-a.out")"
}
ui_click session-tab-2
ui_wait remote-path 30 >/dev/null || fail "no files tab"
ui_fill remote-path "$share"
ui_wait entry-five.bin 20 >/dev/null || fail "B's folder not listed: $(text_of files-error 2>/dev/null)"
at "listed"
ui_gone entry-.hid 1 || fail "a hidden entry is shown"
python3 - "$ui_map" <<'PY' || fail "time order does not keep folders first"
import json, sys
m = json.load(open(sys.argv[1]))
ys = [m[k]["y"] for k in ("entry-tree", "entry-five.bin", "entry-old.txt")]
sys.exit(0 if ys == sorted(ys) else 1)
PY
ui_click files-hidden
ui_wait entry-.hid 5 >/dev/null || fail "Hidden files shows no hidden entry"
ui_click files-hidden

# ---- a file and a nested folder download byte-identical, no temporary file left
ui_fill download-dir "$dl"
ui_click download-five.bin
ui_wait toast "Done：Saved to $dl/five.bin" 60 >/dev/null || fail "no saved toast: $(text_of toast 2>/dev/null)"
cmp -s "$share/five.bin" "$dl/five.bin" || fail "five.bin differs"
ui_click download-tree
ui_wait toast "Done：Saved to $dl/tree" 60 >/dev/null || fail "no saved toast for the folder: $(text_of toast 2>/dev/null)"
diff -r "$share/tree" "$dl/tree" >/dev/null || fail "the folder differs"
[ -z "$(find "$dl" -name '.*tolva-*')" ] || fail "temporary files left: $(find "$dl" -name '.*tolva-*')"
at "downloaded"

# ---- a large download stopped half-way leaves its part file; the next continues it
# B is held still once the part file has bytes, so that the copy is stopped half-way.
mtime=$(stat -c %Y "$share/big.bin")
part="$dl/.big.bin.tolva-part-67108864-$mtime"
python3 - "$part" "$pid_b" >"$work/hold.out" 2>&1 <<'PY' &
import os, signal, sys, time
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    try:
        if os.stat(sys.argv[1]).st_size > 0:
            os.kill(int(sys.argv[2]), signal.SIGSTOP)
            print("held", os.stat(sys.argv[1]).st_size)
            sys.exit(0)
    except FileNotFoundError:
        pass
    time.sleep(0.0005)
sys.exit(1)
PY
hold=$!
ui_click download-big.bin
wait "$hold" || fail "the part file never grew: $(cat "$work/hold.out")"
ui_wait job-button-0 Stop 10 >/dev/null || {
  fail "no running job: $(text_of job-button-0 2>/dev/null)"
  gdb -p "$app_a" -batch -ex "thread apply all bt 12" >"$work/stacks.txt" 2>&1
  grep -A14 "Thread 1 " "$work/stacks.txt" | head -30
}
ui_shot files-job-running
ui_click job-button-0
# The stopped job says where the hidden part file stays.
for i in $(seq 200); do
  status=$(text_of job-status-0 2>/dev/null)
  [[ "$status" == Cancelled:* ]] && break
  sleep 0.1
done
kill -CONT "$pid_b"
held=$(stat -c %s "$part" 2>/dev/null || echo 0)
[ "$held" -gt 0 ] || fail "no part file after the stop"
[[ "$status" == "Cancelled: the "*" received stay in $part; downloading it again continues from there" ]] ||
  fail "the stopped job: $status"
[ -e "$dl/big.bin" ] && fail "the stopped download left the target"
ui_shot files-stopped
ui_click download-big.bin
ui_wait toast "Done：Saved to $dl/big.bin" 60 >/dev/null || fail "the repeat: $(text_of toast 2>/dev/null)"
[ "$(sha256sum <"$dl/big.bin")" = "$(sha256sum <"$share/big.bin")" ] || fail "big.bin differs"
[ -e "$part" ] && fail "the part file stayed"
grep -q "续传省了 $held）" "$work/b.log" || fail "the repeat did not continue at $held: $(grep 续传 "$work/b.log" | tail -1)"
at "resumed from $held bytes"

# ---- a part file named as vqs cp names it is continued by the tab (vqs cp stopped by hand is
# too quick to catch on loopback; the name comes from the one function both use)
dl2="$work/dl2"
mkdir -p "$dl2"
head -c 3000000 "$share/big.bin" >"$dl2/.big.bin.tolva-part-67108864-$mtime"
held2=3000000
ui_fill download-dir "$dl2"
ui_click download-big.bin
ui_wait toast "Done：Saved to $dl2/big.bin" 60 >/dev/null || fail "the tab over the part file: $(text_of toast 2>/dev/null)"
cmp -s "$share/big.bin" "$dl2/big.bin" || fail "big.bin over the part file differs"
grep -q "续传省了 $held2）" "$work/b.log" || fail "the tab did not continue the part file's $held2 bytes: $(grep 续传 "$work/b.log" | tail -1)"
at "continued a part file of $held2 bytes"

# ---- three uploads whose second source is gone: the first arrives, the second is named in an
# error toast, the third is not started, the folder is listed again
ui_click files-upload
ui_wait toast "two.txt：$up/two.txt 不存在" 30 >/dev/null || fail "no error toast for two.txt: $(text_of toast 2>/dev/null)"
cmp -s "$up/one.txt" "$share/one.txt" || fail "one.txt did not arrive"
[ -e "$share/three.txt" ] && fail "three.txt was sent"
ui_wait entry-one.txt 10 >/dev/null || fail "the folder was not listed again"
at "uploads"

# ---- an upload onto a name B already holds keeps B's file and lands beside it
echo mine >"$up/old.txt"
printf '%s\n' "$up/old.txt" >"$work/pick"
ui_click files-upload
ui_wait "entry-old (1).txt" 30 >/dev/null || fail "no old (1).txt listed: $(text_of toast 2>/dev/null)"
[ "$(cat "$share/old.txt")" = old ] || fail "B's old.txt was replaced: $(cat "$share/old.txt")"
[ "$(cat "$share/old (1).txt" 2>/dev/null)" = mine ] || fail "the upload is not in old (1).txt"
ui_shot files-upload-kept
at "upload beside B's file"

# ---- the mount dialog: the field's start and the daemon's refusal of a drive letter; then the
# folder mounts, takes a file for B, opens in the file manager and unmounts
ui_click mount-btn
ui_wait mount-local "~/tolva/127.0.0.1:$pB" 10 >/dev/null || fail "mount field: $(text_of mount-local 2>/dev/null)"
ui_shot files-mount-dialog
ui_fill mount-local "Z:"
ui_wait mount-error 20 >/dev/null || fail "no refusal for Z:"
err=$(text_of mount-error)
[[ "$err" == *"Z: 是盘符"* ]] || fail "the refusal of Z: reads: $err"
ui_shot files-mount-refused
if [ -c /dev/fuse ] && [ "$TOLVA_IN_NETNS" = root ]; then
  mnt="$work/home/tolva/127.0.0.1:$pB"
  ui_click mount-local && xdotool key ctrl+a BackSpace && xdotool type --delay 5 "~/tolva/127.0.0.1:$pB"
  ui_wait mount-local "~/tolva/127.0.0.1:$pB" 10 >/dev/null || fail "mount field retyped: $(text_of mount-local 2>/dev/null)"
  ui_click mount-go
  ui_wait mount-on "Mounted here: $mnt" 30 >/dev/null ||
    fail "no mount row: $(text_of mount-on 2>/dev/null) $(text_of mount-error 2>/dev/null)"
  ui_gone mount-local 10 || fail "the mount dialog stayed open"
  ui_shot files-mounted
  echo through >"$mnt/through.txt" || fail "writing through the mount"
  [ "$(cat "$share/through.txt" 2>/dev/null)" = through ] || fail "the file written through the mount is not on B"
  ui_click mount-open
  for i in $(seq 100); do [ -s "$work/xdg-open.args" ] && break; sleep 0.1; done
  [ "$(cat "$work/xdg-open.args" 2>/dev/null)" = "$mnt" ] ||
    fail "Open ran xdg-open with: $(cat "$work/xdg-open.args" 2>/dev/null)"
  ui_click mount-umount
  ui_wait toast Unmounted 20 >/dev/null || fail "no Unmounted toast: $(text_of toast 2>/dev/null)"
  ui_gone mount-on 10 || fail "the mount row stayed"
  findmnt --mountpoint "$mnt" >/dev/null && fail "the folder is still mounted"
  at "mounted, written, opened, unmounted"
else
  echo "SKIP: the mount itself needs /dev/fuse and root (a private mount namespace)"
  xdotool key Escape
fi

# ---- B shows A a folder while its request is open: a page with the files tab on it, until B
# stops
python3 "$client" req "$work/b/tolva.sock" "{\"op\":\"present\",\"peer\":\"$A\",\"what\":\"dir:$shown\"}" \
  >"$work/present.out" 2>&1 &
present=$!
pids+=($present)
ui_wait folder-title 30 >/dev/null || fail "no page for B's folder: $(cat "$work/present.out")"
title=$(text_of folder-title 2>/dev/null)
[ "$title" = "Folder shared by 乙机" ] || fail "the shown folder's page is titled: $title"
ui_wait entry-shown-only.txt 30 >/dev/null || fail "the shown folder is not listed: $(text_of files-error 2>/dev/null)"
ui_shot files-shown-folder
kill "$present"
ui_wait toast "乙机 stopped sharing that folder" 20 >/dev/null ||
  fail "no toast when B stopped: $(text_of toast 2>/dev/null)"
at "shown folder"

at "ui_files_e2e"
if [ "$failed" != 0 ]; then
  echo "---- app"; tail -30 "$work/app-a.out"
  echo "---- B's log"; tail -40 "$work/b.log" 2>/dev/null
fi
exit $failed
