#!/usr/bin/env bash
# A peer's folder mounted as a Linux user uses one, in private mount and network namespaces:
# symbolic links removed, moved and made through the mount act on the links and never on their
# targets, and those leading out read as text but are never followed; names that are not UTF-8
# are refused and change nothing on the peer; names other systems cannot hold and every mode bit
# go both ways (diff -r and stat); no hard links and no set-user-ID bits; a script on the peer
# runs from the mount; a mount left dead by a killed daemon is detached by its next start.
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
  echo "SKIP: the mount test needs root (a private mount namespace)"
  exit 77
fi
export TOLVA_NETNS_MOUNT=1
source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQFS_WINDBG

EXP="$work/export"
MNT="$work/mnt"
mkdir -p "$EXP" "$work/outside"
echo "a secret of A's" >"$work/outside/secret"
mkdir -p -m 700 "$work/b"
start_directory 31190
printf '{\n  "server": "127.0.0.1:31190",\n  "server_fp": "%s",\n  "port": 40391,\n  "exports": [{"path": "%s", "readonly": false}]\n}\n' \
  "$server_fp" "$EXP" >"$work/b/tolva.json"
start a 40390 甲机
start b 40391 乙机
B=127.0.0.1:40391

vq() { "$vqs" --dir "$work/a" "$@" 2>&1 | head -1 | sed 's/^vqs：//'; }
count_mounts() { findmnt -n -t fuse.tolva | wc -l; }
# Everything below a folder, one line each in name order: name, kind, mode, and a file's size or
# a link's target.
listing() {
  (cd "$1" && find . -mindepth 1 \( -type f -printf '%P|f|%m|%s\n' \) -o \( -type d -printf '%P|d|%m\n' \) \
    -o \( -type l -printf '%P|l|%l\n' \) | LC_ALL=C sort)
}

req b '{"op":"settings","set":{"password":"right-horse-7","auth":"password","accept_otp":true,"features":{"file":false,"mount":true}}}' >/dev/null
# The permanent password: A remembers it and proves it again after its restart below.
prove_password a "$B" right-horse-7 "password"
out=$(vq "$B" mount ":$EXP" "$MNT")
[ "$out" = "$B:$EXP 挂到 $MNT" ] || fail "mount: $out"

# ---- links: rm, mv and ln -s act on the link ----
L="$EXP/links"
mkdir -p "$L/d"
echo target >"$L/f"
echo inner >"$L/d/x"
for n in lf lf2 lf3; do ln -s f "$L/$n"; done
for n in ld ld2; do ln -s d "$L/$n"; done
ln -s nothing "$L/dangling"
ln -s ../../outside/secret "$L/up"
# Followed once, as any `ls -l` does, before they are removed or moved.
ls -lL "$MNT/links" >/dev/null 2>&1
cat "$MNT/links/lf" "$MNT/links/ld/x" >/dev/null || fail "reading through links"
[ "$(readlink "$MNT/links/lf")" = f ] && [ "$(stat -c %F "$MNT/links/ld")" = "symbolic link" ] ||
  fail "links show as links: $(ls -l "$MNT/links")"
rm "$MNT/links/lf" || fail "rm of a link to a file"
rm "$MNT/links/ld" || fail "rm of a link to a folder"
rm -r "$MNT/links/ld2" || fail "rm -r of a link to a folder"
rm "$MNT/links/dangling" || fail "rm of a dangling link"
[ ! -L "$L/lf" ] && [ ! -L "$L/ld" ] && [ ! -L "$L/ld2" ] && [ ! -L "$L/dangling" ] ||
  fail "the links stayed on B: $(ls -l "$L")"
[ "$(cat "$L/f")" = target ] && [ "$(cat "$L/d/x")" = inner ] || fail "a link's target was touched"
mv "$MNT/links/lf2" "$MNT/links/moved" || fail "mv of a link"
[ "$(readlink "$L/moved")" = f ] && [ ! -e "$L/lf2" ] && [ "$(cat "$L/f")" = target ] ||
  fail "mv of a link on B: $(ls -l "$L")"
mv "$MNT/links/lf3" "$MNT/links/d/lf3" || fail "mv of a link into a folder"
[ "$(readlink "$L/d/lf3")" = f ] && [ -f "$L/f" ] || fail "mv into a folder on B: $(ls -l "$L/d")"
ln -s f "$MNT/links/new-lf" || fail "ln -s to a file"
ln -s d "$MNT/links/new-ld" || fail "ln -s to a folder"
ln -s missing "$MNT/links/new-dangling" || fail "ln -s dangling"
[ "$(readlink "$L/new-lf")" = f ] && [ "$(readlink "$L/new-ld")" = d ] &&
  [ "$(readlink "$L/new-dangling")" = missing ] || fail "ln -s on B: $(ls -l "$L")"
[ "$(cat "$MNT/links/new-lf")" = target ] && [ "$(cat "$MNT/links/new-ld/x")" = inner ] ||
  fail "new links through the mount"
ln -s f "$MNT/links/new-lf" 2>/dev/null && fail "ln -s over an existing name"
# Links that lead out of the export are never followed into this machine's own files; their
# text reads as it is (ls -l, tar c), also that of one just made.
ln -s "$work/outside/secret" "$MNT/links/abs" || fail "ln -s with an absolute target"
[ "$(readlink "$L/abs")" = "$work/outside/secret" ] || fail "absolute link on B"
ln -s /etc/passwd "$MNT/links/pw" || fail "ln -s /etc/passwd"
for n in abs up pw; do
  cat "$MNT/links/$n" >"$work/out.txt" 2>&1 && fail "$n was followed: $(cat "$work/out.txt")"
  grep -q "a secret\|^root:" "$work/out.txt" && fail "$n led to A's file"
done
[ "$(readlink "$MNT/links/abs")" = "$work/outside/secret" ] &&
  [ "$(readlink "$MNT/links/up")" = ../../outside/secret ] &&
  [ "$(readlink "$MNT/links/pw")" = /etc/passwd ] ||
  fail "the text of links leading out: $(readlink "$MNT/links/abs" "$MNT/links/up" "$MNT/links/pw" 2>&1)"
ls -l "$MNT/links/pw" | grep -q '/links/pw -> /etc/passwd$' || fail "ls -l: $(ls -l "$MNT/links/pw" 2>&1)"
tar -C "$MNT" -cf "$work/links.tar" links 2>"$work/tar.err" || fail "tar c: $(cat "$work/tar.err")"
tar -tvf "$work/links.tar" | grep -q ' links/abs -> '"$work"'/outside/secret$' ||
  fail "tar c of links leading out: $(tar -tvf "$work/links.tar")"
stat -L "$MNT/links/pw" >/dev/null 2>&1 && fail "stat -L followed a link out"
rm "$MNT/links/abs" "$MNT/links/up" "$MNT/links/pw" || fail "rm of links leading out"
[ "$(cat "$work/outside/secret")" = "a secret of A's" ] || fail "the outside file changed"

# ---- names that are not UTF-8 would travel as another one: refused, nothing on B changes ----
N="$EXP/names"
mkdir -p "$N"
fffd=caf$'\xef\xbf\xbd'
printf orig >"$N/$fffd"
ilseq="Invalid or incomplete multibyte or wide character"
for name in caf$'\xe9' caf$'\xe8'; do
  { printf one >"$MNT/names/$name"; } 2>"$work/ilseq.err" && fail "$name was written"
  grep -q "$ilseq" "$work/ilseq.err" || fail "writing $name: $(cat "$work/ilseq.err")"
  cat "$MNT/names/$name" >"$work/out.txt" 2>&1 && fail "$name read B's $fffd: $(cat "$work/out.txt")"
  mkdir "$MNT/names/$name" 2>/dev/null && fail "mkdir $name"
  mv "$MNT/names/$fffd" "$MNT/names/$name" 2>/dev/null && fail "mv to $name"
  ln -s "$name" "$MNT/names/link" 2>/dev/null && fail "ln -s to $name"
done
[ "$(ls -A "$N")" = "$fffd" ] && [ "$(cat "$N/$fffd")" = orig ] ||
  fail "B's folder changed: $(ls -A "$N" | od -c | head -3)"
[ "$(ls -A "$MNT/names")" = "$fffd" ] || fail "the listing: $(ls -A "$MNT/names" | od -c | head -3)"
mkdir -p "$work/tarsrc"
printf t >"$work/tarsrc/caf"$'\xe9'".txt"
printf ok >"$work/tarsrc/ok.txt"
tar -C "$work/tarsrc" -cf "$work/names.tar" .
tar -C "$MNT/names" -xf "$work/names.tar" 2>"$work/tar.err" && fail "tar x of a name that cannot travel"
grep -q "caf.*\.txt: Cannot open: $ilseq" "$work/tar.err" || fail "tar x: $(cat "$work/tar.err")"
[ "$(cat "$N/ok.txt")" = ok ] && [ "$(ls -A "$N" | wc -l)" = 2 ] && [ "$(cat "$N/$fffd")" = orig ] ||
  fail "tar x on B: $(ls -A "$N" | od -c | head -3)"
rm -r "$N"

# ---- names and modes both ways ----
T="$work/tree"
mkdir -p "$T/sub dir" "$T/private"
long=$(printf 'n%.0s' $(seq 255))
for name in "a:b" 'q?*' 't"<>|' 'back\slash' "trail." "trail " "aux.c" "con.h" "CON" "中文" "$long"; do
  printf '%s\n' "$name" >"$T/sub dir/$name"
done
printf '#!/bin/sh\necho ran from the mount\n' >"$T/run.sh"
echo private >"$T/private/p"
echo ro >"$T/ro"
ln -s run.sh "$T/link-to-run"
chmod 755 "$T/run.sh"
chmod 700 "$T/private"
chmod 600 "$T/private/p"
chmod 444 "$T/ro"
chmod 750 "$T/sub dir/aux.c"
chmod 640 "$T/sub dir/con.h"
cp -a "$T" "$MNT/up" || fail "cp -a into the mount"
diff -r "$T" "$EXP/up" >"$work/diff.out" 2>&1 || fail "diff -r with B's copy: $(head -5 "$work/diff.out")"
diff -r "$T" "$MNT/up" >"$work/diff.out" 2>&1 || fail "diff -r through the mount: $(head -5 "$work/diff.out")"
[ "$(listing "$T")" = "$(listing "$EXP/up")" ] ||
  fail "names and modes on B: $(diff <(listing "$T") <(listing "$EXP/up") | head -5)"
[ "$(listing "$T")" = "$(listing "$MNT/up")" ] ||
  fail "names and modes through the mount: $(diff <(listing "$T") <(listing "$MNT/up") | head -5)"
cp -a "$T" "$EXP/down"
cp -a "$MNT/down" "$work/back" || fail "cp -a out of the mount"
diff -r "$T" "$work/back" >"$work/diff.out" 2>&1 || fail "diff -r of the copy back: $(head -5 "$work/diff.out")"
[ "$(listing "$T")" = "$(listing "$work/back")" ] ||
  fail "names and modes copied back: $(diff <(listing "$T") <(listing "$work/back") | head -5)"
[ "$(stat -c %Y "$MNT/down/run.sh")" = "$(stat -c %Y "$T/run.sh")" ] || fail "modification time"
# Files show as the asking user's, whoever owns them on B.
[ "$(stat -c %u "$MNT/down/run.sh")" = "$(id -u)" ] || fail "owner: $(stat -c %u "$MNT/down/run.sh")"
[ "$("$MNT/down/run.sh")" = "ran from the mount" ] || fail "a script on B does not run from the mount"
[ "$("$MNT/down/link-to-run")" = "ran from the mount" ] || fail "a script run through a link"
chmod 751 "$MNT/down/run.sh" && chmod g+w "$MNT/down/private" || fail "chmod through the mount"
[ "$(stat -c %a "$EXP/down/run.sh") $(stat -c %a "$EXP/down/private")" = "751 720" ] ||
  fail "chmod on B: $(stat -c %a "$EXP/down/run.sh") $(stat -c %a "$EXP/down/private")"
mkdir -m 711 "$MNT/made" && [ "$(stat -c %a "$EXP/made")" = 711 ] || fail "mkdir -m 711"
(umask 077 && : >"$MNT/made/u") && [ "$(stat -c %a "$EXP/made/u")" = 600 ] ||
  fail "a new file with umask 077: $(stat -c %a "$EXP/made/u")"
chmod 4755 "$MNT/made/u" 2>/dev/null
[ "$(stat -c %a "$EXP/made/u")" = 755 ] || fail "a set-user-id bit reached B: $(stat -c %a "$EXP/made/u")"
# No hard links and no set-user-ID files (the README says so): tar x names the link it could not
# make, and unpacks the rest.
ln "$MNT/made/u" "$MNT/made/hard" 2>"$work/ln.err" && fail "a hard link in the mount"
grep -q "Operation not permitted" "$work/ln.err" || fail "ln: $(cat "$work/ln.err")"
mkdir -p "$work/hl"
printf suid >"$work/hl/suid"
chmod 4755 "$work/hl/suid"
ln "$work/hl/suid" "$work/hl/second"
tar -C "$work/hl" -cf "$work/hl.tar" suid second
mkdir "$MNT/hl"
tar -C "$MNT/hl" -xpf "$work/hl.tar" 2>"$work/tar.err" && fail "tar x made a hard link"
grep -q "second: Cannot hard link to .suid.: Operation not permitted" "$work/tar.err" ||
  fail "tar x of a hard link: $(cat "$work/tar.err")"
[ "$(ls -A "$EXP/hl")" = suid ] && [ "$(stat -c %a "$EXP/hl/suid")" = 755 ] ||
  fail "tar x on B: $(ls -l "$EXP/hl")"

# ---- a mount left dead by kill -9 is gone after the restart ----
out=$(vq "$B" mount ":$EXP" "$work/mnt-dead")
[ "$out" = "$B:$EXP 挂到 $work/mnt-dead" ] || fail "second mount: $out"
kill -KILL "$pid_a"
wait "$pid_a" 2>/dev/null
stat "$work/mnt-dead" >/dev/null 2>"$work/dead.err" && fail "a killed daemon's mount still answers"
grep -q "Transport endpoint is not connected" "$work/dead.err" || fail "dead mount: $(cat "$work/dead.err")"
start a 40390 甲机
for m in "$MNT" "$work/mnt-dead"; do
  grep -q "目录映射：$m 是上次留下的挂载点（卷已经没了），卸下了" "$work/a.log" || fail "no warning for $m"
  [ ! -e "$m" ] || fail "the dead mount's folder stays: $m"
done
[ "$(count_mounts)" = 0 ] || fail "mounts after the restart: $(findmnt -t fuse.tolva)"
[ "$("$vqs" --dir "$work/a" mount --json 2>&1 | tr -d ' \n')" = "[]" ] || fail "vqs mount lists a mount"
out=$(vq "$B" mount ":$EXP" "$MNT")
[ "$out" = "$B:$EXP 挂到 $MNT" ] || fail "mount again: $out"
[ -x "$MNT/down/run.sh" ] || fail "the new mount does not answer"
kill -INT "$pid_a"
wait "$pid_a"
[ "$(count_mounts)" = 0 ] || fail "stopping A left a mount"
[ ! -e "$work/a/live_mounts" ] || fail "the record of mounts stays after a clean stop"

[ $failed = 0 ] && echo "tolva mount files: all checks passed"
exit $failed
