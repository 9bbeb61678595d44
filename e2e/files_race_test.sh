#!/usr/bin/env bash
# Two copies into one target at once, between two daemons in a private network namespace: two
# uploads and two downloads racing, 20 rounds each, of a resumable and of a plain file. Every
# copy that reports success leaves a target identical to its source, every other one fails with
# a message naming the target, and no hidden file is left behind.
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

start a 40350 甲机
start b 40351 乙机
B=127.0.0.1:40351
take_password b race-pass-9
VQS_PASSWORD=race-pass-9 "$vqs" --dir "$work/a" "$B" auth 2>"$work/auth.err" ||
  fail "auth: $(cat "$work/auth.err")"
[ $failed = 0 ] || exit 1

# A resumable file (the receiver answers with an offset before any data) and a plain one (its
# data follows its record at once).
mkdir -p "$work/src" "$work/b_src"
head -c $((24 << 20)) /dev/urandom >"$work/src/大.bin"
head -c $((3 << 20)) /dev/urandom >"$work/src/小.bin"
cp -p "$work/src/大.bin" "$work/src/小.bin" "$work/b_src/"

# One round: two copies of the same source into the same target at once. Both end; one that
# says it succeeded left the source's bytes, one that failed said why, naming the target.
race() {  # round direction name
  local round=$1 direction=$2 name=$3 i dir target src
  if [ "$direction" = up ]; then
    dir="$work/b_in"
    src="$work/src/$name"
  else
    dir="$work/down"
    src="$work/b_src/$name"
  fi
  target="$dir/$name"
  rm -rf "$dir"
  mkdir -p "$dir"
  local pid=() rc=()
  for i in 1 2; do
    if [ "$direction" = up ]; then
      "$vqs" --dir "$work/a" "$B" cp "$src" ":$dir" 2>"$work/race$i.err" &
    else
      "$vqs" --dir "$work/a" "$B" cp ":$src" "$dir" 2>"$work/race$i.err" &
    fi
    pid[$i]=$!
  done
  for i in 1 2; do
    wait "${pid[$i]}"
    rc[$i]=$?
  done
  local ok=0
  for i in 1 2; do
    if [ "${rc[$i]}" = 0 ]; then
      ok=$((ok + 1))
    elif ! grep -qF "$target" "$work/race$i.err"; then
      fail "$direction $name round $round: copy $i failed (exit ${rc[$i]}) without naming" \
        "the target: $(cat "$work/race$i.err")"
    fi
  done
  [ $ok -ge 1 ] || fail "$direction $name round $round: neither copy succeeded:" \
    "$(cat "$work/race1.err" "$work/race2.err")"
  cmp -s "$src" "$target" ||
    fail "$direction $name round $round: the target differs from its source (exits" \
      "${rc[1]} ${rc[2]}, $(stat -c %s "$target" 2>/dev/null) bytes)"
  # The loser never got to write; the winner renamed its hidden file into place.
  [ "$(ls -A "$dir")" = "$name" ] || fail "$direction $name round $round: left: $(ls -A "$dir")"
  refused=$((refused + 2 - ok))
}

refused=0
for round in $(seq 20); do
  name=大.bin
  [ $((round % 2)) = 0 ] && name=小.bin
  race "$round" up "$name"
  race "$round" down "$name"
  [ $failed = 0 ] || break
done
echo "copies refused because the other one held the target: $refused of 80"
kill -0 "$pid_b" 2>/dev/null || fail "daemon b died"

[ $failed = 0 ] && echo "racing copies: all checks passed"
exit $failed
