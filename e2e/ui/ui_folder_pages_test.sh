#!/usr/bin/env bash
# Two peers show A a folder each in a real window over the real library: a download from B's page
# runs on while C's offer opens a second page and that page is closed, and goes on when B's own
# page is closed too; the file that lands has B's sha256. B is held still while the pages come and
# go, so that the download is running throughout.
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
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software \
  TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD

pA=40480 pB=40481 pC=40482
start_directory 31280
write_config a "$pA"
python3 - "$work/a/tolva.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c.update({"name": "甲机", "ui": {"lang": "en"}, "features": {"present": True}})
json.dump(c, open(sys.argv[1], "w"), ensure_ascii=False, indent=2)
PY
for n in b c; do
  write_config "$n" "$([ "$n" = b ] && echo "$pB" || echo "$pC")"
  python3 - "$work/$n/tolva.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c.update({"features": {"file": True}})
json.dump(c, open(sys.argv[1], "w"), ensure_ascii=False, indent=2)
PY
done
start b "$pB" 乙机
start c "$pC" 丙机
take_password b pw-of-b
take_password c pw-of-c
B=$(id_of b)
C=$(id_of c)

shownB="$work/shown-b" shownC="$work/shown-c"
mkdir -p "$shownB" "$shownC"
head -c 104857600 /dev/urandom >"$shownB/big.bin"
echo c >"$shownC/c-only.txt"
dl="$work/dl"
mkdir -p "$dl"

export TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library"
start_desktop a 1280x800
start_app a
ui_wait my-id 60 >/dev/null || fail "no my-id: $(cat "$work/app-a.out")"
for i in $(seq 100); do
  [ -S "$work/a/tolva.sock" ] && req a '{"op":"status"}' >/dev/null 2>&1 && break
  sleep 0.1
done
prove_password a "$B" pw-of-b "A's login on B"
prove_password a "$C" pw-of-c "A's login on C"
A=$(id_of a)
take_password a pw-of-a
prove_password b "$A" pw-of-a "B's login on A"
prove_password c "$A" pw-of-a "C's login on A"

present() {  # NAME FOLDER: the peer shows A the folder while its request is open
  python3 "$client" req "$work/$1/tolva.sock" "{\"op\":\"present\",\"peer\":\"$A\",\"what\":\"dir:$2\"}" \
    >"$work/present-$1.out" 2>&1 &
  pids+=($!)
}

# ---- B's page and a download from it, B held once the part file has bytes
present b "$shownB"
ui_wait folder-title "Folder shared by 乙机" 30 >/dev/null ||
  fail "no page for B's folder: $(cat "$work/present-b.out")"
ui_wait entry-big.bin 30 >/dev/null || fail "B's folder not listed: $(text_of files-error 2>/dev/null)"
ui_fill download-dir "$dl"
mtime=$(stat -c %Y "$shownB/big.bin")
part="$dl/.big.bin.tolva-part-104857600-$mtime"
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
ui_wait job-button-0 Stop 10 >/dev/null || fail "no running job: $(text_of job-button-0 2>/dev/null)"

# ---- C's offer opens a second page over it; that page is closed
present c "$shownC"
ui_wait folder-title "Folder shared by 丙机" 30 >/dev/null ||
  fail "no page for C's folder: $(cat "$work/present-c.out")"
ui_wait entry-c-only.txt 30 >/dev/null || fail "C's folder not listed: $(text_of files-error 2>/dev/null)"
ui_shot folder-pages-two
ui_close folder-back entry-c-only.txt 10 || fail "C's page stayed"
ui_wait folder-title "Folder shared by 乙机" 10 >/dev/null || fail "B's page is not shown"
ui_wait job-button-0 Stop 10 >/dev/null ||
  fail "B's page lost its running job: $(text_of job-status-0 2>/dev/null)"
ui_shot folder-pages-back-on-b
[ -e "$part" ] || fail "the part file went"

# ---- B's page closed too: the copy goes on without it and lands whole
ui_close folder-back folder-title 10 || fail "B's page stayed"
kill -CONT "$pid_b"
for i in $(seq 1200); do
  [ -e "$dl/big.bin" ] && [ ! -e "$part" ] && break
  sleep 0.1
done
[ -e "$dl/big.bin" ] || fail "the download never landed (part file: $(stat -c %s "$part" 2>/dev/null))"
[ "$(sha256sum <"$dl/big.bin")" = "$(sha256sum <"$shownB/big.bin")" ] || fail "big.bin differs"

if [ "$failed" != 0 ]; then
  echo "---- app"; tail -30 "$work/app-a.out"
  echo "---- B's log"; tail -40 "$work/b.log" 2>/dev/null
fi
exit $failed
