#!/usr/bin/env bash
# `vqs cp` and `vqs ls` between two daemons in a private network namespace: a tree both ways
# (empty and large files, a link, which is named and not carried, names that are not ASCII,
# nested and empty directories), a transfer killed half-way and resumed from its part file in
# each direction, started over instead when the file was rewritten with its time kept, also
# after kill -9 of the sending daemon, a listing of 5,000 entries, and `vqs sync` both ways into a
# tree that holds a link to a folder outside it.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
client="$(dirname "$0")/ctl_client.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD

start_directory 31150

vqs_a() { "$vqs" --dir "$work/a" "$@"; }

start a 40320 甲机
start b 40321 乙机
B=127.0.0.1:40321
take_password b files-pass-9
VQS_PASSWORD=files-pass-9 vqs_a "$B" auth 2>"$work/auth.err" ||
  fail "auth: $(cat "$work/auth.err")"
[ $failed = 0 ] || exit 1

# What a tree holds: each file with its size, digest and time, each directory, each link.
describe() {
  python3 - "$1" <<'PY'
import hashlib, os, sys
root = sys.argv[1]
for dirpath, dirs, files in sorted(os.walk(root)):
    dirs.sort()
    for name in sorted(dirs + files):
        p = os.path.join(dirpath, name)
        rel = os.path.relpath(p, root)
        st = os.lstat(p)
        if os.path.islink(p):
            print("link", rel, os.readlink(p))
        elif os.path.isdir(p):
            print("dir", rel)
        else:
            with open(p, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            print("file", rel, st.st_size, digest, int(st.st_mtime))
PY
}
# The tree as a receiver must leave it: everything but the links, which are never created.
without_links() { describe "$1" | grep -v '^link '; }

src="$work/src/树 Ünïcødé"
mkdir -p "$src/目录/子目录/更深" "$src/空目录"
: >"$src/空.bin"
head -c $((10 << 20)) /dev/urandom >"$src/十兆.bin"
printf '深处的文字\n' >"$src/目录/子目录/更深/深.txt"
printf 'x' >"$src/目录/Ärger – naïve.txt"
ln -s "十兆.bin" "$src/链接"
touch -d @1500000000 "$src/空.bin"
touch -d @1700000000 "$src/十兆.bin"
touch -d @1234567890 "$src/目录/子目录/更深/深.txt"

# ---- a tree from B to here and from here to B
mkdir -p "$work/b_files" "$work/got" "$work/b_in"
cp -a "$src" "$work/b_files/"
# The link is not carried: it is named, and the status says that the copy is not whole.
vqs_a "$B" cp ":$work/b_files/树 Ünïcødé" "$work/got" 2>"$work/get.err"
rc=$?
[ $rc = 1 ] || fail "get of a tree: exit $rc: $(cat "$work/get.err")"
grep -q '^下载 4 个文件，10\.5 MB，' "$work/get.err" || fail "get summary: $(cat "$work/get.err")"
grep -qx '  跳过 链接 → 十兆.bin（符号链接，cp 不带）' "$work/get.err" ||
  fail "get: the link: $(cat "$work/get.err")"
got_tree="$work/got/树 Ünïcødé"
[ "$(without_links "$got_tree")" = "$(without_links "$src")" ] ||
  fail "the tree got differs: $(diff <(without_links "$got_tree") <(without_links "$src"))"
[ ! -e "$got_tree/链接" ] || fail "a link was created"

vqs_a "$B" cp "$src" ":$work/b_in" 2>"$work/put.err"
rc=$?
[ $rc = 1 ] || fail "put of a tree: exit $rc: $(cat "$work/put.err")"
grep -q '^上传 4 个文件，10\.5 MB，' "$work/put.err" || fail "put summary: $(cat "$work/put.err")"
grep -qx '跳过 1 项，没传（见上）' "$work/put.err" || fail "put: the count: $(cat "$work/put.err")"
put_tree="$work/b_in/树 Ünïcødé"
[ "$(without_links "$put_tree")" = "$(without_links "$src")" ] ||
  fail "the tree put differs: $(diff <(without_links "$put_tree") <(without_links "$src"))"
[ "$(ls -A "$work/b_in")" = "树 Ünïcødé" ] || fail "left in b_in: $(ls -A "$work/b_in")"

# A single file to a path that does not exist yet lands at that path.
vqs_a "$B" cp "$src/十兆.bin" ":$work/b_in/新/名字.bin" 2>"$work/put1.err" ||
  fail "put of one file: $(cat "$work/put1.err")"
cmp -s "$src/十兆.bin" "$work/b_in/新/名字.bin" || fail "single file put differs"

# ---- killed half-way, then the same command again continues the part file
big="$work/big/巨大.bin"
mkdir -p "$work/big"
head -c $((96 << 20)) /dev/urandom >"$big"
size=$(stat -c %s "$big")

part_size() {  # the size of the one part file in a directory, 0 when there is none
  local f
  for f in "$1"/.*.tolva-part-*; do
    [ -f "$f" ] && { stat -c %s "$f"; return; }
  done
  echo 0
}
# Whether the part file in a directory is locked, as a receiver holds it while it writes.
part_locked() {  # directory
  local f
  for f in "$1"/.*.tolva-part-*; do
    [ -f "$f" ] && grep -q ":$(stat -c %i "$f") " /proc/locks && return 0
  done
  return 1
}
kill_when_part_grows() {  # pid directory [held]: kills the copy once its part file holds 16 MiB
  local i
  for i in $(seq 3000); do
    [ "$(part_size "$2")" -ge $((16 << 20)) ] && break
    kill -0 "$1" 2>/dev/null || break
    sleep 0.01
  done
  kill -KILL "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  # Whatever was on its way is written once the size stays put, and the receiver has given up
  # once it lets go of the file (unless its peer is gone and it cannot tell: "held").
  local have before=-1
  for i in $(seq 50); do
    have=$(part_size "$2")
    [ "$have" = "$before" ] && break
    before=$have
    sleep 0.2
  done
  [ "$have" -gt 0 ] && [ "$have" -lt "$size" ] || fail "no part file to resume in $2 (size $have)"
  if [ "${3:-}" = held ]; then
    part_locked "$2" || fail "the receiver let go of the part file in $2 by itself"
  else
    for i in $(seq 200); do
      part_locked "$2" || break
      sleep 0.05
    done
    part_locked "$2" && fail "the receiver still holds the part file in $2"
  fi
}

# Upload: the receiving daemon keeps the part file and says so when the copy comes again.
mkdir -p "$work/b_up"
"$vqs" --dir "$work/a" "$B" cp "$big" ":$work/b_up" 2>"$work/up1.err" &
kill_when_part_grows $! "$work/b_up"
vqs_a "$B" cp "$big" ":$work/b_up" 2>"$work/up2.err" || fail "upload again: $(cat "$work/up2.err")"
grep -q '^续传：上次已经传过去 [0-9.]* MB，这次接着传$' "$work/up2.err" ||
  fail "upload resume note: $(cat "$work/up2.err")"
grep -q "续传 $work/b_up/巨大.bin：已有 [1-9][0-9]* / $size 字节，接着收" "$work/b.log" ||
  fail "receiver resume line: $(grep 巨大 "$work/b.log")"
cmp -s "$big" "$work/b_up/巨大.bin" || fail "resumed upload differs"
[ "$(ls -A "$work/b_up")" = "巨大.bin" ] || fail "left in b_up: $(ls -A "$work/b_up")"

# Download: the client is the receiver and keeps its own part file.
mkdir -p "$work/down"
"$vqs" --dir "$work/a" "$B" cp ":$big" "$work/down" 2>"$work/down1.err" &
kill_when_part_grows $! "$work/down"
vqs_a "$B" cp ":$big" "$work/down" >"$work/down2.out" 2>"$work/down2.err" ||
  fail "download again: $(cat "$work/down2.err")"
# The command's own line, not a log line of the library.
grep -qx "续传 $work/down/巨大.bin：已有 [1-9][0-9]* / $size 字节，接着收" "$work/down2.err" ||
  fail "download resume line: $(cat "$work/down2.err")"
[ ! -s "$work/down2.out" ] || fail "cp wrote to standard output: $(cat "$work/down2.out")"
cmp -s "$big" "$work/down/巨大.bin" || fail "resumed download differs"
[ "$(ls -A "$work/down")" = "巨大.bin" ] || fail "left in down: $(ls -A "$work/down")"

# A part file whose bytes are no longer the file's (its start rewritten, its size and time kept,
# as cp -p, tar x or rsync -t leave a file) is not continued: the copy starts over and both ends
# say so, in each direction.
rewrite_keeping_time() {  # file
  local mtime
  mtime=$(stat -c %Y "$1")
  head -c $((16 << 20)) /dev/urandom | dd of="$1" conv=notrunc status=none
  touch -d "@$mtime" "$1"
}
changed="$work/changed/改过.bin"
mkdir -p "$work/changed" "$work/b_changed" "$work/down_changed"
head -c "$size" /dev/urandom >"$changed"
"$vqs" --dir "$work/a" "$B" cp "$changed" ":$work/b_changed" 2>"$work/changed_up1.err" &
kill_when_part_grows $! "$work/b_changed"
rewrite_keeping_time "$changed"
vqs_a "$B" cp "$changed" ":$work/b_changed" 2>"$work/changed_up2.err" ||
  fail "upload of the rewritten file: $(cat "$work/changed_up2.err")"
grep -qx "续传 $changed：对方已有的 [1-9][0-9]* 字节和这边的文件不一样，从头传" \
  "$work/changed_up2.err" || fail "upload start-over line: $(cat "$work/changed_up2.err")"
grep -q '^续传：上次已经传过去' "$work/changed_up2.err" &&
  fail "upload of the rewritten file claims a resume: $(cat "$work/changed_up2.err")"
grep -q "续传 $work/b_changed/改过.bin：已有的 [1-9][0-9]* 字节和对方的文件不一样，从头收" \
  "$work/b.log" || fail "receiver start-over line: $(grep 改过 "$work/b.log")"
cmp -s "$changed" "$work/b_changed/改过.bin" || fail "the rewritten file's upload differs"
[ "$(ls -A "$work/b_changed")" = "改过.bin" ] || fail "left in b_changed: $(ls -A "$work/b_changed")"

"$vqs" --dir "$work/a" "$B" cp ":$changed" "$work/down_changed" 2>"$work/changed_down1.err" &
kill_when_part_grows $! "$work/down_changed"
rewrite_keeping_time "$changed"
vqs_a "$B" cp ":$changed" "$work/down_changed" 2>"$work/changed_down2.err" ||
  fail "download of the rewritten file: $(cat "$work/changed_down2.err")"
grep -qx "续传 $work/down_changed/改过.bin：已有的 [1-9][0-9]* 字节和对方的文件不一样，从头收" \
  "$work/changed_down2.err" || fail "download start-over line: $(cat "$work/changed_down2.err")"
grep -q "续传 $changed：对方已有的 [1-9][0-9]* 字节和这边的文件不一样，从头传" "$work/b.log" ||
  fail "sender start-over line: $(grep 改过 "$work/b.log")"
cmp -s "$changed" "$work/down_changed/改过.bin" || fail "the rewritten file's download differs"
[ "$(ls -A "$work/down_changed")" = "改过.bin" ] ||
  fail "left in down_changed: $(ls -A "$work/down_changed")"

# Upload with the sending daemon killed: B's receiver still waits on the dead connection, and the
# same copy from A's next run takes its part file over at once instead of being refused as busy.
mkdir -p "$work/b_kill"
"$vqs" --dir "$work/a" "$B" cp "$big" ":$work/b_kill" 2>"$work/kill1.err" &
cp_pid=$!
kill_when_part_grows "$pid_a" "$work/b_kill" held
wait "$cp_pid"
start a 40320 甲机
vqs_a "$B" cp "$big" ":$work/b_kill" 2>"$work/kill2.err" ||
  fail "upload after the sending daemon was killed: $(cat "$work/kill2.err")"
grep -q '^续传：上次已经传过去 [0-9.]* MB，这次接着传$' "$work/kill2.err" ||
  fail "upload after kill -9 of A did not resume: $(cat "$work/kill2.err")"
cmp -s "$big" "$work/b_kill/巨大.bin" || fail "upload after kill -9 of A differs"
[ "$(ls -A "$work/b_kill")" = "巨大.bin" ] || fail "left in b_kill: $(ls -A "$work/b_kill")"
# (Two live copies of one file from one peer still refuse each other: files_race_test.sh.)

# ---- a listing of 5,000 entries arrives whole, in batches that close at the weight limit
many="$work/b_files/许多"
mkdir -p "$many"
(cd "$many" && seq -f '文件-%05g.txt' 0 4999 | xargs touch)
vqs_a "$B" ls "$many" >"$work/ls.out" 2>"$work/ls.err" || fail "ls: $(cat "$work/ls.err")"
[ "$(head -1 "$work/ls.out")" = "$many" ] || fail "ls path line: $(head -1 "$work/ls.out")"
[ "$(grep -c ' 文件-[0-9]*\.txt$' "$work/ls.out")" = 5000 ] ||
  fail "ls lists $(grep -c ' 文件-' "$work/ls.out") entries"
vqs_a "$B" ls "$many" --json >"$work/ls.json" 2>"$work/ls.err" ||
  fail "ls --json: $(cat "$work/ls.err")"
python3 - "$work/ls.json" <<'PY' || fail "ls --json entries"
import json, sys
names = {e["name"] for e in json.load(open(sys.argv[1], encoding="utf-8"))["entries"]}
assert names == {"文件-%05d.txt" % i for i in range(5000)}, len(names)
PY
req a "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"list\",\"path\":\"$many\"}}" \
  >"$work/records.out"
python3 - "$work/records.out" <<'PY' || fail "listing records: $(head -c 300 "$work/records.out")"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
assert json.loads(lines[0])["ok"], lines[0]
records = [json.loads(l) for l in lines[1:]]
assert records[-1]["t"] == "end", records[-1]
batches = records[:-1]
assert len(batches) > 1 and all(r["t"] == "entries" for r in batches)
total = 0
for i, r in enumerate(batches):
    weights = [len(json.dumps(e, ensure_ascii=False, separators=(",", ":")).encode()) + 1
               for e in r["entries"]]
    # A batch closes with the entry that brings it to 32,769 bytes; only the last may stay below.
    assert sum(weights) - weights[-1] < 32769, (i, sum(weights))
    assert i == len(batches) - 1 or sum(weights) >= 32769, (i, sum(weights))
    assert len(lines[i + 1].encode()) < 65536
    total += len(r["entries"])
assert total == 5000, total
PY

# ---- a sync writes nothing through a link in the tree it syncs into, whether the peer keeps it
# (a push) or it is kept here (a pull): the file behind the link stays, the sync names the file it
# could not move, and the rest of the tree arrives.
sync_tree="$work/sync-tree"
mkdir -p "$sync_tree/escape" "$sync_tree/d/e"
printf 'from the source' >"$sync_tree/escape/p.txt"
printf 'deep' >"$sync_tree/d/e/f.txt"
printf 'plain' >"$sync_tree/plain.txt"
sync_through_link() {  # what into victim: the sync's target holds escape -> ../victim
  local what=$1 into=$2 victim=$3 out rc
  mkdir -p "$into" "$victim"
  printf 'the victim' >"$victim/p.txt"
  ln -s "../$(basename "$victim")" "$into/escape"
  if [ "$what" = push ]; then
    vqs_a "$B" sync "$sync_tree" ":$into" 2>"$work/sync_link_$what.err"
  else
    vqs_a "$B" sync ":$sync_tree" "$into" 2>"$work/sync_link_$what.err"
  fi
  rc=$?
  out=$(cat "$work/sync_link_$what.err")
  echo "sync $what into a tree with a link: exit $rc: $out"
  [ $rc = 1 ] || fail "sync $what through a link: exit $rc"
  [ "$(cat "$victim/p.txt")" = 'the victim' ] || fail "sync $what replaced the file behind the link"
  [ "$(ls -A "$victim")" = p.txt ] || fail "sync $what wrote behind the link: $(ls -A "$victim")"
  case "$out" in *"传不了 escape/p.txt："*"$into/escape 是符号链接，不往里写"*) ;;
    *) fail "sync $what through a link: no refusal named" ;; esac
  [ "$(cat "$into/d/e/f.txt")" = deep ] && [ "$(cat "$into/plain.txt")" = plain ] ||
    fail "sync $what: the rest of the tree did not arrive"
}
sync_through_link push "$work/hB/sd2" "$work/hB/victim"
sync_through_link pull "$work/hA/sd2" "$work/hA/victim"
# A push into a folder that is not there yet makes it, its own files in it.
vqs_a "$B" sync "$sync_tree" ":$work/hB/new/sd3" 2>"$work/sync_new.err" ||
  fail "sync push into a new folder: $(cat "$work/sync_new.err")"
d=$(diff -r "$sync_tree" "$work/hB/new/sd3" 2>&1) || fail "sync push into a new folder: $d"

[ $failed = 0 ] && echo "tolva files: all checks passed"
exit $failed
