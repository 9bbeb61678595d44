#!/usr/bin/env bash
# Data directories that someone else prepared, in a private network namespace: a directory of
# another user or one others may write, a tolva.json link another user made, an authorized_keys
# another user put there and a key file others may write each keep the daemon from starting,
# with a text naming the path and the fix; the same directory made right starts.
set -u
tolva="$1"
testdir="$2"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL
if [ "$TOLVA_IN_NETNS" != root ] || ! id nobody >/dev/null 2>&1; then
  echo "SKIP: needs root and the user nobody (files of another user)"
  exit 77
fi
umask 022
chmod 755 "$work"
me=$(id -u)
other=$(id -u nobody)

start_directory 31195
config() {  # dir
  printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": 40395\n}\n' \
    "$server_port" "$server_fp" >"$1/tolva.json"
}

refused() {  # what dir text...: the daemon ends at once, saying each text
  local what=$1 dir=$2
  shift 2
  timeout 20 "$tolva" --dir "$dir" >"$work/out" 2>&1
  local rc=$?
  [ "$rc" = 1 ] || fail "$what: exit $rc, want 1: $(tail -3 "$work/out")"
  local text
  for text in "$@"; do
    grep -qF -- "$text" "$work/out" || fail "$what: no \"$text\" in: $(cat "$work/out")"
  done
}

d="$work/theirs"
mkdir -m 777 "$d"
config "$d"
chown nobody "$d"
refused "a directory of another user" "$d" \
  "数据目录 $d 属于用户 $other，不是跑 tolva 的用户 $me" "chown $me $d"
[ -e "$d/cert.der" ] && fail "the daemon wrote into another user's directory"

d="$work/open"
mkdir -m 777 "$d"
config "$d"
refused "a directory others may write" "$d" "数据目录 $d 别的用户也能写（权限 0777）" \
  "chmod go-w $d"
rm -rf "$d"
mkdir -m 1777 "$d"
refused "a directory without tolva.json that others may write" "$d" "别的用户也能写（权限 1777）"
[ -e "$d/tolva.json" ] && fail "the default tolva.json was written into an open directory"

d="$work/link"
mkdir -m 700 "$d" "$work/elsewhere"
config "$work/elsewhere"
ln -s "$work/elsewhere/tolva.json" "$d/tolva.json"
chown -h nobody "$d/tolva.json"
refused "a tolva.json link of another user" "$d" "$d/tolva.json 是用户 $other 建的链接"
chown -h root "$d/tolva.json"
chown nobody "$work/elsewhere/tolva.json"
refused "a tolva.json link to a file of another user" "$d" "$d/tolva.json 属于用户 $other"

d="$work/keys"
mkdir -m 700 "$d"
config "$d"
printf 'tolva %064d planted\n' 7 >"$d/authorized_keys"
chown nobody "$d/authorized_keys"
refused "an authorized_keys of another user" "$d" "$d/authorized_keys 属于用户 $other" \
  "不是你放的就删掉它"
chown root "$d/authorized_keys"
chmod 666 "$d/authorized_keys"
refused "an authorized_keys others may write" "$d" \
  "$d/authorized_keys 别的用户也能写（权限 0666）" "chmod go-w $d/authorized_keys"
chmod 644 "$d/authorized_keys"

# Made right, the same directory starts; a key file others may write then stops the next start.
: >"$work/keys.log"
"$tolva" --dir "$d" >>"$work/keys.log" 2>&1 &
pid=$!
pids+=($pid)
wait_for "$work/keys.log" "tolva 起来了" 10 || fail "the directory made right: $(cat "$work/keys.log")"
kill -INT "$pid"
wait "$pid"
chmod 666 "$d/key.der"
refused "a key file others may write" "$d" "$d/key.der 别的用户也能写（权限 0666）"

[ "$failed" = 0 ] && echo "PASS"
exit "$failed"
