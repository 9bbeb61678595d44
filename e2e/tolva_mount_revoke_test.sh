#!/usr/bin/env bash
# Taking a mount's rights away on the serving side while the mount runs, in private mount and
# network namespaces: B removes the export, switches `mount` off, clears the fixed password; the
# running mount's next request is refused each time, and is served again once B gives the right
# back. Each request reads a file B has just made, so no cache of A answers it.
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
  echo "SKIP: the mount test needs root (private mount namespace)"
  exit 77
fi
export TOLVA_NETNS_MOUNT=1
source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQFS_WINDBG

EXP="$work/export"
OTHER="$work/other"
MNT="$work/mnt"
mkdir -p "$EXP" "$OTHER"
mkdir -p -m 700 "$work/b"
start_directory 31178
printf '{\n  "server": "127.0.0.1:31178",\n  "server_fp": "%s",\n  "port": 40379,\n  "exports": [{"path": "%s"}]\n}\n' \
  "$server_fp" "$EXP" >"$work/b/tolva.json"
start a 40378 甲机
start b 40379 乙机
B=127.0.0.1:40379

field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
vq() { "$vqs" --dir "$work/a" "$@" 2>&1 | head -1 | sed 's/^vqs：//'; }
set_b() { req b "{\"op\":\"settings\",\"set\":$1}" >"$work/set.out" || fail "settings $1: $(cat "$work/set.out")"; }

n=0
# Reads a file B makes now through the mount: "ok", or the error cat gives.
read_new() {
  n=$((n + 1))
  echo "content $n" >"$EXP/f$n"
  local got
  if got=$(cat "$MNT/f$n" 2>&1); then
    [ "$got" = "content $n" ] && echo ok || echo "wrong content: $got"
  else
    echo "$got" | sed 's/.*: //'
  fi
}
# The first answer within a few seconds that is not "ok" (the connection B closes may take the
# client a moment to notice), else "ok".
refused_soon() {
  local got deadline=$((SECONDS + 20))
  while got=$(read_new); [ "$got" = ok ] && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.2; done
  echo "$got"
}

# ---- a mount admitted by the temporary password, `file` off: the exports decide ----
set_b '{"password":"right-horse-7","auth":"password","accept_otp":true,"features":{"file":false,"mount":true}}'
otp=$(field "$(req b '{"op":"status"}')" otp)
[ "$(req a "{\"op\":\"auth\",\"peer\":\"$B\",\"password\":\"$otp\"}")" = '{"ok":true,"why":null}' ] ||
  fail "temporary password"
out=$(vq "$B" mount ":$EXP" "$MNT")
[ "$out" = "$B:$EXP 挂到 $MNT" ] || fail "mount: $out"
for i in 1 2 3; do
  got=$(read_new)
  [ "$got" = ok ] || fail "reading through the mount ($i): $got"
done

# The export removed: the very next request is refused, on the same connection.
set_b "{\"exports\":[{\"path\":\"$OTHER\"}]}"
got=$(read_new)
[ "$got" = "Permission denied" ] || fail "after the export was removed: $got"
set_b "{\"exports\":[{\"path\":\"$EXP\"}]}"
got=$(read_new)
[ "$got" = ok ] || fail "after the export came back: $got"
# Made read-only: writes are refused from the next request on.
set_b "{\"exports\":[{\"path\":\"$EXP\",\"readonly\":true}]}"
(echo x >"$MNT/written-ro") 2>"$work/ro.err" && fail "a write after the export became read-only"
grep -q "Read-only file system" "$work/ro.err" || fail "writing the read-only export: $(cat "$work/ro.err")"
[ ! -e "$EXP/written-ro" ] || fail "the read-only export was written"
set_b "{\"exports\":[{\"path\":\"$EXP\"}]}"
echo x >"$MNT/written" || fail "a write after the export became writable again"
[ "$(cat "$EXP/written")" = x ] || fail "the write did not reach B"

# `mount` switched off: refused at once.
set_b '{"features":{"file":false,"mount":false}}'
got=$(read_new)
[ "$got" = "Permission denied" ] || fail "after mount was switched off: $got"
out=$(vq umount "$MNT")
[ -z "$out" ] || fail "umount: $out"

# ---- a mount admitted by the fixed password, which opens every directory ----
set_b '{"features":{"file":false,"mount":true}}'
[ "$(req a "{\"op\":\"auth\",\"peer\":\"$B\",\"password\":\"right-horse-7\"}")" = '{"ok":true,"why":null}' ] ||
  fail "fixed password"
out=$(vq "$B" mount ":$OTHER" "$MNT")
[ "$out" = "$B:$OTHER 挂到 $MNT" ] || fail "mount outside the exports by the password: $out"
EXP=$OTHER
got=$(read_new)
[ "$got" = ok ] || fail "reading through the password's mount: $got"
# The password cleared (the temporary one stays, so the peer still has a way in to try).
set_b '{"password":""}'
got=$(refused_soon)
[ "$got" = "Permission denied" ] || fail "after the password was cleared: $got"
out=$(vq umount "$MNT")
[ -z "$out" ] || fail "umount after the password was cleared: $out"

[ $failed = 0 ] && echo "tolva mount revoke: all checks passed"
exit $failed
