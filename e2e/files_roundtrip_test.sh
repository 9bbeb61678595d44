#!/usr/bin/env bash
# A tree of names that Linux holds (the longest names, backslashes, colons, aux.c, a trailing dot
# or blank), names that cannot travel (not UTF-8), executable files and links, through `vqs cp`
# both ways and `vqs sync` both ways between two daemons in private network and mount
# namespaces, compared with diff -r and stat; then syncs with one file that must fail (a full
# file system on either side), whose other files still arrive.
#   files_roundtrip_test.sh plain|valgrind TOLVA VQS TESTDIR
# `valgrind` runs every vqs command under valgrind and fails on any error it reports.
#
# Each way of moving the tree is one leg: a function leg_<name> that brings the source tree
# ($src here, $b_src on B) to the directory given as its argument, named in `legs`. Another way
# (a mounted peer directory, say) is one more such function.
set -u
mode="$1"
tolva="$2"
vqs="$3"
testdir="$4"
lib="$(cd "$(dirname "$0")" && pwd)"
client="$lib/ctl_client.py"

case "$mode" in
  plain) ;;
  valgrind) command -v valgrind >/dev/null || { echo "SKIP: no valgrind"; exit 77; } ;;
  *) echo "usage: $0 plain|valgrind TOLVA VQS TESTDIR"; exit 2 ;;
esac
export TOLVA_NETNS_MOUNT=1
source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD
# What receivers make of a file's mode depends on the umask: one for both daemons and vqs.
umask 022

start_directory 31150
start a 40360 甲机
start b 40361 乙机
B=127.0.0.1:40361
take_password b trip-pass-9
VQS_PASSWORD=trip-pass-9 "$vqs" --dir "$work/a" "$B" auth 2>"$work/auth.err" ||
  fail "auth: $(cat "$work/auth.err")"
[ $failed = 0 ] || exit 1

# vqs as the user runs it; under valgrind each run's report goes to its own file.
runs=0
V() {
  runs=$((runs + 1))
  if [ "$mode" = valgrind ]; then
    valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      --log-file="$work/valgrind.$runs.log" "$vqs" --dir "$work/a" "$@"
  else
    "$vqs" --dir "$work/a" "$@"
  fi
}

# ---- the tree
src="$work/src/tree"
long=$(printf 'L%.0s' $(seq 251)).txt                # 255 bytes, the longest name
long_dir=$(printf '目%.0s' $(seq 85))                 # 255 bytes of three-byte characters
big_long=$(printf 'B%.0s' $(seq 250)).bin            # 254 bytes, resumable: a hashed part file
mkdir -p "$src/$long_dir/sub" "$src/empty dir" "$src/bad"$'\xff'"dir"
for n in "$long" 'back\slash.txt' 'C:\Windows\x.ini' 'colon:name' aux.c con.h 'trailing.' \
  'trailing ' 'q?*<>|"' 'tab'$'\t''name'; do
  printf '%s\n' "$n" >"$src/$n"
done
printf 'deep\n' >"$src/$long_dir/sub/$long"
head -c $((9 << 20)) /dev/urandom >"$src/$big_long"
printf 'not utf-8\n' >"$src/caf"$'\xe9'".txt"
printf 'inside\n' >"$src/bad"$'\xff'"dir/inner.txt"
printf '#!/bin/sh\necho ran\n' >"$src/run.sh"
printf 'mine\n' >"$src/mine"
printf 'private\n' >"$src/private"
printf 'group\n' >"$src/group"
chmod 755 "$src/run.sh"
chmod 700 "$src/mine"
chmod 600 "$src/private"
chmod 640 "$src/group"
chmod 700 "$src/$long_dir/sub"
chmod 750 "$src/empty dir"
ln -s run.sh "$src/link-to-run"
ln -s /nowhere "$src/$long_dir/dangling"
find "$src" -exec touch -h -d @1700000000 {} +
b_src="$work/b_files/tree"
mkdir -p "$work/b_files"
cp -a "$src" "$b_src"

# What every leg must deliver: the tree without links and without names that cannot travel,
# each file with the source's mode bits (masked by the umask: no wider than the source).
expected="$work/expected/tree"
mkdir -p "$work/expected"
cp -a "$src" "$expected"
find "$expected" -type l -delete
rm -rf "$expected/caf"$'\xe9'".txt" "$expected/bad"$'\xff'"dir"
skipped_lines=(
  "  跳过 bad\\xffdir（名字不是 UTF-8，传不了）"
  "  跳过 caf\\xe9.txt（名字不是 UTF-8，传不了）"
)

# A sync moves files; the directories they need arrive with them, empty ones do not.
expected_files="$work/expected-files/tree"
mkdir -p "$work/expected-files"
cp -a "$expected" "$expected_files"
find "$expected_files" -type d -empty -delete

# The regular files below a tree: mode, size, time and name, in byte order.
stats() { (cd "$1" && find . -type f -printf '%m %s %T@ %P\n' | LC_ALL=C sort); }
# A copy's folders keep their bits too (a sync makes the folders its files need as new ones).
dir_modes() { (cd "$1" && find . -mindepth 1 -type d -printf '%m %P\n' | LC_ALL=C sort); }
check_tree() {  # leg directory
  local d want=$expected
  [[ $1 == sync_* ]] && want=$expected_files
  d=$(diff -r "$want" "$2" 2>&1) || fail "$1: diff -r: $d"
  d=$(diff <(stats "$want") <(stats "$2")) || fail "$1: stat: $d"
  if [[ $1 != sync_* ]]; then
    d=$(diff <(dir_modes "$want") <(dir_modes "$2")) || fail "$1: folder modes: $d"
  fi
  [ "$(find "$2" -name '.*tolva-*')" = "" ] || fail "$1: hidden files left: $(find "$2" -name '.*tolva-*')"
}
has_lines() {  # leg file line...
  local leg=$1 file=$2 line
  shift 2
  for line in "$@"; do
    grep -qxF -- "$line" "$file" || fail "$leg: no line '$line' in: $(cat "$file")"
  done
}

leg_cp_up() {
  mkdir -p "$work/b_up"
  V "$B" cp "$src" ":$work/b_up" 2>"$work/cp_up.err"
  local rc=$?
  [ $rc = 1 ] || fail "cp up: exit $rc: $(cat "$work/cp_up.err")"
  has_lines "cp up" "$work/cp_up.err" "${skipped_lines[@]}" \
    "  跳过 link-to-run → run.sh（符号链接，cp 不带）" \
    "  跳过 $long_dir/dangling → /nowhere（符号链接，cp 不带）" "跳过 4 项，没传（见上）"
  grep -q '^上传 16 个文件，' "$work/cp_up.err" || fail "cp up summary: $(cat "$work/cp_up.err")"
  mv "$work/b_up/tree" "$1"
}
leg_cp_down() {
  mkdir -p "$work/down"
  V "$B" cp ":$b_src" "$work/down" 2>"$work/cp_down.err"
  local rc=$?
  [ $rc = 1 ] || fail "cp down: exit $rc: $(cat "$work/cp_down.err")"
  has_lines "cp down" "$work/cp_down.err" "${skipped_lines[@]}" \
    "  跳过 link-to-run → run.sh（符号链接，cp 不带）" "跳过 4 项，没传（见上）"
  grep -q '^下载 16 个文件，' "$work/cp_down.err" || fail "cp down summary: $(cat "$work/cp_down.err")"
  mv "$work/down/tree" "$1"
}
# A sync's names that cannot travel are named and counted; they are all it leaves out.
sync_checks() {  # leg file
  has_lines "$1" "$2" "${skipped_lines[@]}" "  源里跳过的符号链接 / 特殊文件 2 个（不同步）"
  grep -q '^同步完：传了 16 个文件 .*；跳过 2 个名字不是 UTF-8 的$' "$2" ||
    fail "$1: final line: $(cat "$2")"
}
leg_sync_push() {
  # Through a link to the tree: a local root that is a link is followed.
  ln -s "$src" "$work/src-link"
  V "$B" sync "$work/src-link" ":$1" 2>"$work/sync_push.err"
  local rc=$?
  [ $rc = 1 ] || fail "sync push: exit $rc: $(cat "$work/sync_push.err")"
  sync_checks "sync push" "$work/sync_push.err"
  # Times and modes arrived: a second run has nothing to send.
  V "$B" sync "$work/src-link" ":$1" 2>"$work/sync_push2.err"
  grep -q "要传 0、一样的 16" "$work/sync_push2.err" ||
    fail "sync push again: $(cat "$work/sync_push2.err")"
}
leg_sync_pull() {
  V "$B" sync ":$b_src" "$1" 2>"$work/sync_pull.err"
  local rc=$?
  [ $rc = 1 ] || fail "sync pull: exit $rc: $(cat "$work/sync_pull.err")"
  sync_checks "sync pull" "$work/sync_pull.err"
}
legs=(cp_up cp_down sync_push sync_pull)

for leg in "${legs[@]}"; do
  got="$work/got-$leg"
  "leg_$leg" "$got"
  check_tree "$leg" "$got"
  # The executable runs where it arrived.
  [ "$("$got/run.sh" 2>&1)" = ran ] || fail "$leg: run.sh does not run: $(ls -l "$got/run.sh")"
done

# ---- one file that must fail: the file system it goes to is full
mkdir -p "$work/small"
head -c 1000 /dev/urandom >"$work/small/a.bin"
head -c $((6 << 20)) /dev/urandom >"$work/small/big3.bin"
head -c 1000 /dev/urandom >"$work/small/c.bin"
cp -a "$work/small" "$work/b_files/small"
for side in peer local; do
  full="$work/full-$side"
  mkdir -p "$full"
  if ! mount -t tmpfs -o size=4m tmpfs "$full" 2>"$work/mount.err"; then
    echo "no full-disk check: $(cat "$work/mount.err")"
    break
  fi
  if [ $side = peer ]; then
    V "$B" sync "$work/small" ":$full/dst" 2>"$work/full.err"
  else
    V "$B" sync ":$work/b_files/small" "$full/dst" 2>"$work/full.err"
  fi
  rc=$?
  [ $rc = 1 ] || fail "full $side: exit $rc: $(cat "$work/full.err")"
  grep -q '^  传不了 big3\.bin：.*No space left on device' "$work/full.err" ||
    fail "full $side: the failure: $(cat "$work/full.err")"
  grep -q '^同步完：传了 2 个文件 .*；1 项失败$' "$work/full.err" ||
    fail "full $side: final line: $(cat "$work/full.err")"
  for f in a.bin c.bin; do
    cmp -s "$work/small/$f" "$full/dst/$f" || fail "full $side: $f did not arrive"
  done
  [ "$(ls -A "$full/dst")" = "$(printf 'a.bin\nc.bin')" ] ||
    fail "full $side: left: $(ls -A "$full/dst")"
  umount "$full"
done

if [ "$mode" = valgrind ]; then
  for log in "$work"/valgrind.*.log; do
    [ -s "$log" ] && fail "valgrind reported: $(head -c 3000 "$log")"
  done
  echo "$runs vqs runs under valgrind"
fi
kill -0 "$pid_b" 2>/dev/null || fail "daemon b died"

[ $failed = 0 ] && echo "round trips ($mode): all checks passed"
exit $failed
