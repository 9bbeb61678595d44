#!/usr/bin/env bash
# File names and hidden files between two daemons in a private network namespace: names that are
# not UTF-8 are left out and named while the rest arrives, names only Windows refuses arrive as
# they are, and links planted at a temporary or part file's name are not followed.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
lib="$(cd "$(dirname "$0")" && pwd)"
client="$lib/ctl_client.py"

source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD

start_directory 31150

vqs_a() { "$vqs" --dir "$work/a" "$@"; }

start a 40340 甲机
start b 40341 乙机
B=127.0.0.1:40341
take_password b names-pass-9
VQS_PASSWORD=names-pass-9 vqs_a "$B" auth 2>"$work/auth.err" ||
  fail "auth: $(cat "$work/auth.err")"
[ $failed = 0 ] || exit 1

# Each directory, and each file with the digest of its content, below a tree.
describe() {
  (cd "$1" && find . -mindepth 1 -print0 | LC_ALL=C sort -z |
    while IFS= read -r -d '' p; do
      if [ -d "$p" ]; then
        echo "dir $p"
      else
        echo "file $p $(md5sum <"$p" | cut -d' ' -f1)"
      fi
    done)
}

# ---- names that are not UTF-8 would both arrive as "x\ufffdy": each is left out and named with
# its bytes escaped, the rest arrives, and the copy ends with 1 and the count
bad="$work/bad"
mkdir -p "$bad/sub" "$work/b_in" "$work/down"
printf ok >"$bad/a.txt"
printf one >"$bad/sub/x"$'\xff'"y"
printf two >"$bad/sub/x"$'\xfe'"y"
named=("  跳过 sub/x\\xfey（名字不是 UTF-8，传不了）" "  跳过 sub/x\\xffy（名字不是 UTF-8，传不了）"
  "跳过 2 项，没传（见上）")
for way in up down; do
  if [ $way = up ]; then
    vqs_a "$B" cp "$bad" ":$work/b_in" 2>"$work/bad_$way.err"
    rc=$?
    got="$work/b_in/bad"
  else
    vqs_a "$B" cp ":$bad" "$work/down" 2>"$work/bad_$way.err"
    rc=$?
    got="$work/down/bad"
  fi
  [ $rc = 1 ] || fail "$way with bad names: exit $rc ($(cat "$work/bad_$way.err"))"
  for line in "${named[@]}"; do
    grep -qxF "$line" "$work/bad_$way.err" || fail "$way: no '$line' in: $(cat "$work/bad_$way.err")"
  done
  [ "$(describe "$got")" = "$(printf 'file ./a.txt %s\ndir ./sub' "$(printf ok | md5sum | cut -d' ' -f1)")" ] ||
    fail "$way: arrived: $(describe "$got")"
done

# A top item whose own name is not UTF-8 leaves nothing to send: the peer is not even asked.
mkdir -p "$work/bad"$'\xe4' "$work/b_top"
vqs_a "$B" cp "$work/bad"$'\xe4' ":$work/b_top" 2>"$work/bad_top.err"
rc=$?
[ $rc = 255 ] || fail "upload of a bad top name: exit $rc ($(cat "$work/bad_top.err"))"
grep -qF "名字不是 UTF-8，传不了：$work/bad\xe4" "$work/bad_top.err" ||
  fail "bad top name: $(cat "$work/bad_top.err")"
grep -q "放到 $work/b_top" "$work/b.log" && fail "the peer was asked to take a bad top name"

# ---- names only Windows refuses are names this system holds: the whole tree, both ways
win="$work/win"
mkdir -p "$win/nul"
for n in 'a"b' con trailing. aux.txt 'x:y' 'q?' "tab"$'\t'"name" 'back\slash'; do
  printf '%s' "$n" >"$win/$n"
done
printf deep >"$win/nul/inside.txt"
mkdir -p "$work/b_win" "$work/got_win"
vqs_a "$B" cp "$win" ":$work/b_win" 2>"$work/win_up.err" || fail "upload: $(cat "$work/win_up.err")"
grep -q '^上传 9 个文件' "$work/win_up.err" || fail "upload summary: $(cat "$work/win_up.err")"
[ "$(describe "$work/b_win/win")" = "$(describe "$win")" ] ||
  fail "the tree put differs: $(diff <(describe "$work/b_win/win") <(describe "$win"))"
vqs_a "$B" cp ":$work/b_win/win" "$work/got_win" 2>"$work/win_down.err" ||
  fail "download: $(cat "$work/win_down.err")"
[ "$(describe "$work/got_win/win")" = "$(describe "$win")" ] ||
  fail "the tree got differs: $(diff <(describe "$work/got_win/win") <(describe "$win"))"

# ---- a link planted at the hidden name a file arrives under is replaced, never written through
printf 'secret\n' >"$work/victim"
mkdir -p "$work/b_files" "$work/shared" "$work/b_shared"
printf payload >"$work/b_files/plain.txt"
ln -s "$work/victim" "$work/shared/.plain.txt.tolva-tmp"
vqs_a "$B" cp ":$work/b_files/plain.txt" "$work/shared" 2>"$work/plain.err" ||
  fail "download past a planted link: $(cat "$work/plain.err")"
[ "$(cat "$work/shared/plain.txt")" = payload ] && [ ! -L "$work/shared/plain.txt" ] ||
  fail "downloaded file: $(ls -l "$work/shared")"

head -c $((9 << 20)) /dev/urandom >"$work/big.bin"
touch -d @1700000000 "$work/big.bin"
ln -s "$work/victim" "$work/b_shared/.big.bin.tolva-part-9437184-1700000000"
vqs_a "$B" cp "$work/big.bin" ":$work/b_shared" 2>"$work/big.err" ||
  fail "upload past a planted link: $(cat "$work/big.err")"
grep -q 续传 "$work/big.err" && fail "resumed from a planted link: $(cat "$work/big.err")"
cmp -s "$work/big.bin" "$work/b_shared/big.bin" || fail "uploaded file differs"
[ "$(ls -A "$work/b_shared")" = big.bin ] || fail "left in b_shared: $(ls -A "$work/b_shared")"
[ "$(cat "$work/victim")" = secret ] || fail "the link's target was written"

[ $failed = 0 ] && echo "file names: all checks passed"
exit $failed
