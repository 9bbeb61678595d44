#!/usr/bin/env bash
# A peer's directory mounted as a folder through FUSE, in private mount and network namespaces:
# B exports a directory and a read-only one; A, admitted by B's temporary password with `file`
# off, mounts them with vqs and works in the folders with ordinary programs.
set -u
tolva="$1"
testdir="$2"
vqs="$3"
client="$(dirname "$0")/ctl_client.py"

if [ ! -c /dev/fuse ]; then
  echo "SKIP: no /dev/fuse here (mounting a peer's folder needs the FUSE device)"
  exit 77
fi
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: the mount test needs root (private mount namespace, strace of the peer)"
  exit 77
fi
export TOLVA_NETNS_MOUNT=1
source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQFS_WINDBG

EXP="$work/export"
RO="$work/ro-export"
MNT="$work/mnt"
mkdir -p "$EXP" "$RO" "$work/outside"
echo kept >"$RO/kept.txt"
mkdir -p "$RO/sub/deeper"
echo x >"$RO/sub/deeper/f"
mkdir -p -m 700 "$work/b"
start_directory 31170
printf '{\n  "server": "127.0.0.1:31170",\n  "server_fp": "%s",\n  "port": 40371,\n  "exports": [{"path": "%s", "readonly": false}, {"path": "%s", "readonly": true}]\n}\n' \
  "$server_fp" "$EXP" "$RO" >"$work/b/tolva.json"
start a 40370 甲机
SPDLOG_LEVEL="info,vq_fs::server=debug" start b 40371 乙机
B=127.0.0.1:40371

field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
# The first line vqs writes, an error without its "vqs：".
vq() { "$vqs" --dir "$work/a" "$@" 2>&1 | head -1 | sed 's/^vqs：//'; }
fstype() { findmnt -n -o FSTYPE --mountpoint "$1"; }
mounts_json() { "$vqs" --dir "$work/a" mount --json 2>&1; }

req b '{"op":"settings","set":{"password":"right-horse-7","auth":"password","accept_otp":true,"features":{"file":false,"mount":true}}}' >/dev/null
otp=$(field "$(req b '{"op":"status"}')" otp)
[ "$(req a "{\"op\":\"auth\",\"peer\":\"$B\",\"password\":\"$otp\"}")" = '{"ok":true,"why":null}' ] ||
  fail "temporary password"

# ---- mounting and working in the folder ----
out=$(vq "$B" mount ":$EXP" "$MNT")
[ "$out" = "$B:$EXP 挂到 $MNT" ] || fail "mount: $out"
[ "$(fstype "$MNT")" = fuse.tolva ] || fail "file-system type: $(findmnt "$MNT")"
[ "$(findmnt -n -o SOURCE --mountpoint "$MNT")" = "tolva:$B:$EXP" ] ||
  fail "source: $(findmnt -n -o SOURCE --mountpoint "$MNT")"

T="$work/tree"
mkdir -p "$T/empty-dir" "$T/a/b/c" "$T/中文 目录/ü"
: >"$T/empty"
head -c $((5 << 20)) /dev/urandom >"$T/five"
head -c $((5 << 20)) /dev/urandom >"$T/a/b/c/deep five"
echo "你好" >"$T/中文 目录/ü/文件 ä.txt"
cp -r "$T" "$MNT/" || fail "cp -r into the mount"
diff -r "$T" "$EXP/tree" >"$work/diff.out" 2>&1 || fail "diff -r with B's copy: $(head -5 "$work/diff.out")"
diff -r "$T" "$MNT/tree" >"$work/diff.out" 2>&1 || fail "diff -r through the mount: $(head -5 "$work/diff.out")"

mv "$MNT/tree/a" "$MNT/tree/a2" || fail "mv"
[ -f "$EXP/tree/a2/b/c/deep five" ] && [ ! -e "$EXP/tree/a" ] || fail "mv not seen on B"
rm -r "$MNT/tree/a2" || fail "rm -r"
[ ! -e "$EXP/tree/a2" ] || fail "rm -r not seen on B"
chmod a-w "$MNT/tree/five" || fail "chmod a-w"
[ "$(stat -c %a "$EXP/tree/five")" = 444 ] || fail "chmod on B: $(stat -c %a "$EXP/tree/five")"
[ "$(stat -c %a "$MNT/tree/five")" = 444 ] || fail "chmod through the mount: $(stat -c %a "$MNT/tree/five")"
touch -d "2001-02-03 04:05:06 UTC" "$MNT/tree/empty" || fail "touch -d"
[ "$(stat -c %Y "$EXP/tree/empty")" = "$(date -d "2001-02-03 04:05:06 UTC" +%s)" ] ||
  fail "touch -d on B: $(stat -c %y "$EXP/tree/empty")"
mkdir -m 700 "$EXP/tree/private-dir"
[ "$(stat -c '%F %a' "$MNT/tree/private-dir")" = "directory 700" ] ||
  fail "a folder shows its mode: $(stat -c '%F %a' "$MNT/tree/private-dir")"
rmdir "$EXP/tree/private-dir"
[ "$(stat -c '%F %a' "$MNT/tree/empty")" = "regular empty file 644" ] ||
  fail "a file shows its mode: $(stat -c '%F %a' "$MNT/tree/empty")"
[ "$(stat -c %i "$MNT/tree/empty")" != "$(stat -c %i "$MNT/tree/five")" ] || fail "inode numbers"
[ "$(ls -a "$MNT/tree" | head -2 | tr '\n' ' ')" = ". .. " ] || fail "listing: $(ls -a "$MNT/tree")"
ln -s five "$EXP/tree/link-to-five"
# Leaving the exported directory: a link the mount does not let this machine follow.
ln -s /etc/hostname "$EXP/tree/dead-link"
cmp -s "$MNT/tree/link-to-five" "$T/five" || fail "a link is followed"
[ "$(stat -c %F "$MNT/tree/link-to-five")" = "symbolic link" ] || fail "a link shows as a link"
[ "$(stat -L -c %F "$MNT/tree/link-to-five")" = "regular file" ] || fail "a link leads to a file"
cat "$MNT/tree/dead-link" 2>"$work/dead.err" && fail "a link out of the export opened"
grep -q "Permission denied" "$work/dead.err" || fail "dead link: $(cat "$work/dead.err")"
[ "$(stat -c %F "$MNT/tree/dead-link")" = "symbolic link" ] || fail "a dead link shows as a link"
rm "$EXP/tree/link-to-five" "$EXP/tree/dead-link"
# Changes made on B beneath folders this machine's kernel keeps for a moment: a folder moved out
# and a link to it put in its place leads nowhere, and names removed or renamed on B leave the
# mount within the attribute cache's 5 s.
mkdir -p "$EXP/tree/kept/in"
echo inside >"$EXP/tree/kept/in/f"
[ "$(cat "$MNT/tree/kept/in/f")" = inside ] || fail "a file B just made"
mv "$EXP/tree/kept" "$work/outside/kept"
ln -s "$work/outside/kept" "$EXP/tree/kept"
cat "$MNT/tree/kept/in/f" >/dev/null 2>&1 && fail "a link swapped in beneath a kept folder led out"
ls "$MNT/tree/kept/in" >/dev/null 2>&1 && fail "a folder listed through a link swapped in"
rm "$EXP/tree/kept"
rm -r "$work/outside/kept"
echo x >"$EXP/tree/gone"
echo y >"$EXP/tree/old"
stat "$MNT/tree/gone" "$MNT/tree/old" >/dev/null || fail "files B just made"
rm "$EXP/tree/gone"
mv "$EXP/tree/old" "$EXP/tree/new"
deadline=$((SECONDS + 15))
while [ -e "$MNT/tree/gone" ] || [ -e "$MNT/tree/old" ] || [ "$(cat "$MNT/tree/new" 2>&1)" != y ]; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    fail "names removed or renamed on B still shown: $(ls "$MNT/tree")"
    break
  fi
  sleep 0.2
done
rm "$EXP/tree/new"
# A folder listed twice in a row is asked for once, and a file opened for reading comes with its
# first bytes: what changes through the mount shows at once, what changes on B within the
# caches' time, and files of every size around the read at the open read back whole.
L="$MNT/tree/listed"
LB="$EXP/tree/listed"
mkdir "$L" && echo one >"$L/a" || fail "mkdir and a file in it"
ls "$L" >/dev/null && ls "$L" >/dev/null
echo two >"$L/b"
[ "$(ls "$L" | tr '\n' ' ')" = "a b " ] || fail "a name made through the mount: $(ls "$L")"
ls "$L" >/dev/null
rm "$L/a"
[ "$(ls "$L" | tr '\n' ' ')" = "b " ] || fail "a name removed through the mount: $(ls "$L")"
ls -l "$L" >/dev/null
echo longer >>"$L/b"
[ "$(ls -l "$L" | awk '$NF == "b" { print $5 }')" = 11 ] ||
  fail "a file written through the mount, listed: $(ls -l "$L")"
ls "$L" >/dev/null
echo c >"$LB/c"
deadline=$((SECONDS + 15))
until [ "$(ls "$L" | tr '\n' ' ')" = "b c " ]; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    fail "a name B made is not listed: $(ls "$L")"
    break
  fi
  sleep 0.2
done
sizes="1 4095 4096 4097 65534 65535 65536 131073 300000"
for n in $sizes; do head -c "$n" /dev/urandom >"$LB/s$n"; done
for n in $sizes; do cmp -s "$LB/s$n" "$L/s$n" || fail "a file of $n bytes read through the mount"; done
head -c 9000 /dev/urandom >"$work/grown"
head -c 2000 /dev/urandom >"$work/shrunk"
cp "$work/grown" "$LB/s4095"
cp "$work/shrunk" "$LB/s131073"
deadline=$((SECONDS + 15))
until cmp -s "$work/grown" "$L/s4095" && cmp -s "$work/shrunk" "$L/s131073"; do
  if [ "$SECONDS" -ge "$deadline" ]; then
    fail "files B changed read back as they were: $(stat -c '%n %s' "$L/s4095" "$L/s131073")"
    break
  fi
  sleep 0.2
done
# rm -r of a tree of nested folders takes all of it.
python3 - "$L/many" <<'PY'
import os, sys
for i in range(300):
    d = os.path.join(sys.argv[1], f"d{i % 7}", f"e{i % 5}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i}"), "wb") as f:
        f.write(os.urandom(i * 37 % 9000))
PY
[ "$(find "$LB/many" -type f | wc -l)" = 300 ] || fail "the tree to remove: $(find "$LB/many" | wc -l)"
rm -r "$L" || fail "rm -r of a tree"
[ ! -e "$LB" ] || fail "rm -r left on B: $(find "$LB" | head -5)"
df "$MNT" >/dev/null || fail "df of the mount"

# The same mount again; another directory on the same folder.
out=$(vq "$B" mount ":$EXP" "$MNT")
[ "$out" = "$B:$EXP 已经挂在 $MNT" ] || fail "the same mount again: $out"
out=$(vq "$B" mount ":$RO" "$MNT")
[ "$out" = "$MNT 已经挂着 $B 的 $EXP，先卸下" ] || fail "another path on the folder: $out"
out=$(vq mount)
[ "$out" = "$MNT  ← $B 的 $EXP" ] || fail "vqs mount: $out"
[ "$(mounts_json | python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin)))')" = \
  "[{\"local\": \"$MNT\", \"path\": \"$EXP\", \"peer\": \"$B\", \"readonly\": false}]" ] ||
  fail "vqs mount --json: $(mounts_json)"

# ---- what is refused ----
count_mounts() { findmnt -n -t fuse.tolva | wc -l; }
out=$(vq "$B" mount ":$EXP" Z:)
[ "$out" = "挂 $B 的 $EXP: Z: 是盘符：这里要挂到一个文件夹（不存在的或空的）" ] || fail "drive letter: $out"
out=$(python3 "$client" req "$work/a/tolva.sock" '{"op":"umount","local":"z:"}')
[ "$out" = '{"ok":false,"why":"z: 不是这个 tolva 挂的"}' ] || fail "umount z:: $out"
mkdir -p "$work/full"
echo x >"$work/full/x"
out=$(vq "$B" mount ":$EXP" "$work/full")
[ "$out" = "挂 $B 的 $EXP: $work/full 里有东西，挂不上（要一个不存在的或空的文件夹，或者盘符 Z:）" ] ||
  fail "non-empty folder: $out"
: >"$work/afile"
out=$(vq "$B" mount ":$EXP" "$work/afile")
[ "$out" = "挂 $B 的 $EXP: $work/afile 已经有了、不是空文件夹（要一个不存在的或空的文件夹，或者盘符 Z:）" ] ||
  fail "a file: $out"
out=$(vq "$B" mount ":$work/outside" "$work/mnt-out")
[ "$out" = "挂 $B 的 $work/outside: Permission denied (os error 13)" ] || fail "outside the exports: $out"
[ ! -e "$work/mnt-out" ] || fail "a refused mount left its folder"
[ "$(count_mounts)" = 1 ] || fail "refusals mounted something: $(findmnt -t fuse.tolva)"

# ---- a read-only export ----
out=$(vq "$B" mount ":$RO" "$work/mnt-ro")
[ "$out" = "$B:$RO 挂到 $work/mnt-ro（只读）" ] || fail "read-only mount: $out"
grep -q "挂上了 $B:$RO → $work/mnt-ro（只读）" "$work/a.log" || fail "read-only log line"
[ "$(cat "$work/mnt-ro/kept.txt")" = kept ] || fail "reading the read-only mount"
touch "$work/mnt-ro/new" 2>"$work/ro.err" && fail "touch on a read-only mount"
grep -q "Read-only file system" "$work/ro.err" || fail "touch: $(cat "$work/ro.err")"
ls -R "$work/mnt-ro/sub" >/dev/null
rm -r "$work/mnt-ro/sub" 2>"$work/ro.err" && fail "rm -r on a read-only mount"
grep -q "cannot remove.*Read-only file system" "$work/ro.err" || fail "rm -r: $(cat "$work/ro.err")"
[ -f "$RO/sub/deeper/f" ] || fail "rm -r on a read-only mount removed something"
[ "$(mounts_json | python3 -c 'import json,sys; print([m["readonly"] for m in json.load(sys.stdin) if m["path"] == sys.argv[1]])' "$RO")" = "[True]" ] ||
  fail "mounts readonly: $(mounts_json)"

# ---- reads as the program issued them, exec, inode numbers, fsync ----
head -c $((2 << 20)) /dev/urandom >"$EXP/direct"
strace -f -qq -e trace=pread64 -p "$pid_b" -o "$work/strace.out" &
strace_pid=$!
sleep 1
dd if="$MNT/direct" of="$work/direct.back" iflag=direct bs=4k count=32 2>/dev/null || fail "dd iflag=direct"
sleep 0.5
kill -INT "$strace_pid"
wait "$strace_pid" 2>/dev/null
reads=$(python3 - "$work/strace.out" <<'PY'
import re, sys
out = []
for line in open(sys.argv[1]):
    m = re.search(r'pread64\(\d+, .*, (\d+), (\d+)\) = \d+', line)
    if m: out.append(f"{m.group(1)}@{m.group(2)}")
print(" ".join(out))
PY
)
[ "$reads" = "65536@0 1048576@65536" ] || fail "reads on B for dd iflag=direct bs=4k: $reads"
cmp -s "$work/direct.back" <(head -c 131072 "$EXP/direct") || fail "dd data"

cp /bin/echo "$MNT/echo-copy" || fail "cp of a program"
[ "$("$MNT/echo-copy" runs from the mount)" = "runs from the mount" ] ||
  fail "a program copied into the mount does not run: $(stat -c %a "$MNT/echo-copy")"
before=$(grep -c "目录映射 Fsync" "$work/b.log")
cp "$T/five" "$MNT/fsync-test" || fail "cp"
[ "$(grep -c "目录映射 Fsync" "$work/b.log")" = "$before" ] || fail "cp sent fsync"
sync "$MNT/fsync-test"
[ "$(grep -c "目录映射 Fsync" "$work/b.log")" = $((before + 1)) ] ||
  fail "sync <file> sent $(($(grep -c "目录映射 Fsync" "$work/b.log") - before)) fsync"

# ---- B stopped for 5 s during a copy ----
# A proves the permanent password, which it remembers and proves again to the restarted B.
[ "$(req a "{\"op\":\"auth\",\"peer\":\"$B\",\"password\":\"right-horse-7\"}")" = '{"ok":true,"why":null}' ] ||
  fail "permanent password"
head -c $((48 << 20)) /dev/urandom >"$work/big"
cp "$work/big" "$MNT/big" 2>"$work/cp.err" &
cp_pid=$!
for _ in $(seq 500); do
  [ -s "$EXP/big" ] && break
  sleep 0.01
done
kill -KILL "$pid_b"
wait "$pid_b" 2>/dev/null
sleep 5
SPDLOG_LEVEL="info,vq_fs::server=debug" start b 40371 乙机
wait "$cp_pid" || fail "cp across B's restart: $(cat "$work/cp.err")"
cmp -s "$work/big" "$EXP/big" || fail "the copy across B's restart differs"
diff -r "$T" "$MNT/tree" >/dev/null 2>&1 && fail "the tree changed back?"
diff -r "$EXP/tree" "$MNT/tree" >"$work/diff.out" 2>&1 || fail "diff -r after B's restart: $(head -3 "$work/diff.out")"

# ---- B paused: the probe gives up after 20 s, and the next mount runs ----
kill -STOP "$pid_b"
out=$(vq "$B" mount ":$EXP" "$work/mnt-p")
kill -CONT "$pid_b"
[ "$out" = "挂 $B 的 $EXP: 对方 20 秒没回" ] || fail "B paused: $out"
[ ! -e "$work/mnt-p" ] || fail "a failed probe left the folder"
out=$(vq "$B" mount ":$EXP" "$work/mnt-p")
[ "$out" = "$B:$EXP 挂到 $work/mnt-p" ] || fail "the mount after the pause: $out"

# ---- unmounting ----
for m in "$MNT" "$work/mnt-ro" "$work/mnt-p"; do
  out=$(vq umount "$m")
  [ -z "$out" ] || fail "umount $m: $out"
  mountpoint -q "$m" 2>/dev/null && fail "$m is still a mount point"
  [ ! -e "$m" ] || fail "the folder the mount made stays: $m"
done
[ "$(mounts_json | tr -d ' \n')" = "[]" ] || fail "mounts after umount: $(mounts_json)"
out=$(vq umount "$MNT")
[ "$out" = "$MNT 不是这个 tolva 挂的" ] || fail "umount twice: $out"

# Stopping A releases its mount.
mkdir -p "$work/mnt-k"
out=$(vq "$B" mount ":$EXP" "$work/mnt-k")
[ "$out" = "$B:$EXP 挂到 $work/mnt-k" ] || fail "mount before stopping A: $out"
kill -INT "$pid_a"
wait "$pid_a"
[ "$(count_mounts)" = 0 ] || fail "stopping A left a mount: $(findmnt -t fuse.tolva)"
[ -d "$work/mnt-k" ] || fail "a folder the mount did not make was removed"

# After kill -9 of A the folder holds a dead mount; A's next start detaches it and leaves the
# folder, which the mount did not make.
start a 40370 甲机
out=$(vq "$B" mount ":$EXP" "$work/mnt-k")
[ "$out" = "$B:$EXP 挂到 $work/mnt-k" ] || fail "mount after A's restart: $out"
kill -KILL "$pid_a"
wait "$pid_a" 2>/dev/null
stat "$work/mnt-k" >/dev/null 2>&1 && fail "a killed daemon's mount still answers"
start a 40370 甲机
grep -q "目录映射：$work/mnt-k 是上次留下的挂载点（卷已经没了），卸下了" "$work/a.log" ||
  fail "no warning for the dead mount"
[ "$(count_mounts)" = 0 ] && [ -d "$work/mnt-k" ] || fail "after the restart: $(findmnt -t fuse.tolva)"
out=$(vq "$B" mount ":$EXP" "$work/mnt-k")
[ "$out" = "$B:$EXP 挂到 $work/mnt-k" ] || fail "mount where the dead one was: $out"
[ "$(count_mounts)" = 1 ] || fail "mounts after the detach: $(findmnt -t fuse.tolva)"
[ -f "$work/mnt-k/tree/five" ] || fail "the new mount does not answer"
kill -INT "$pid_a"
wait "$pid_a"
[ "$(count_mounts)" = 0 ] || fail "stopping A left a mount"

[ $failed = 0 ] && echo "tolva mount: all checks passed"
exit $failed
