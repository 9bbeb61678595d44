#!/usr/bin/env bash
# A mount asked of the service role by a user who is not root: the folder is open to every user,
# its files belong to the asking user and the kernel checks their modes. tmpfs lies over /var/lib
# and /run in this test's own mount namespace; the service runs with the test's NOTIFY_SOCKET.
set -u
tolva="$1"
testdir="$2"
lib="$(cd "$(dirname "$0")" && pwd)"
client="$lib/ctl_client.py"

if [ ! -c /dev/fuse ]; then
  echo "SKIP: no /dev/fuse here (mounting a peer's folder needs the FUSE device)"
  exit 77
fi
export TOLVA_NETNS_MOUNT=1
source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
if [ "$TOLVA_IN_NETNS" != root ] || ! getent group sudo >/dev/null; then
  echo "SKIP: needs root and a group sudo (mounts over system directories, runs as nobody)"
  exit 77
fi
for d in /var/lib /run; do
  mount -t tmpfs tmpfs "$d" || {
    echo "SKIP: cannot mount tmpfs over $d"
    exit 77
  }
done
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL
# nobody reaches the mount point and the client script.
chmod 755 "$work"

EXP="$work/export"
MNT="$work/mnt"
mkdir -p "$EXP"
echo "from B" >"$EXP/b.txt"
mkdir -p -m 700 "$work/b"
start_directory 31175
printf '{\n  "server": "127.0.0.1:31175",\n  "server_fp": "%s",\n  "port": 40376,\n  "exports": [{"path": "%s", "readonly": false}]\n}\n' \
  "$server_fp" "$EXP" >"$work/b/tolva.json"
start b 40376 乙机
B=127.0.0.1:40376
req b '{"op":"settings","set":{"password":"right-horse-7","auth":"password"}}' >/dev/null

notify="$work/notify.sock"
python3 - "$notify" "$work/notify.log" <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a", buffering=1) as log:
    while True:
        log.write(s.recv(4096).decode().replace("\n", "|") + "\n")
EOF
pids+=($!)
for _ in $(seq 50); do [ -S "$notify" ] && break; sleep 0.1; done
start_service 40375 "$notify"
wait_for /var/lib/tolva/tolva.log "tolva 起来了" 15 || fail "service not up: $(cat "$work/svc.out")"
svc_req() { python3 "$client" req /var/lib/tolva/tolva.sock "$1"; }
[ "$(svc_req "{\"op\":\"auth\",\"peer\":\"$B\",\"password\":\"right-horse-7\"}")" = '{"ok":true,"why":null}' ] ||
  fail "the service proves B's password"

as_nobody_sudo() { setpriv --reuid nobody --regid nogroup --groups sudo "$@"; }
out=$(as_nobody_sudo /usr/bin/python3 "$client" req /var/lib/tolva/tolva.sock \
  "{\"op\":\"mount\",\"peer\":\"$B\",\"path\":\"$EXP\",\"local\":\"$MNT\"}" 2>&1)
[ "$out" = "{\"ok\":true,\"why\":\"$B:$EXP 挂到 $MNT\"}" ] || fail "mount asked by nobody: $out"
[ "$(stat -c %U "$MNT/b.txt")" = nobody ] || fail "owner: $(stat -c %U "$MNT/b.txt")"
grep -q "allow_other" <(findmnt -n -o OPTIONS --mountpoint "$MNT") ||
  fail "options: $(findmnt -n -o OPTIONS --mountpoint "$MNT")"
as_nobody_sudo sh -c "echo nobody >'$MNT/by-nobody.txt'" || fail "nobody cannot write"
[ "$(cat "$EXP/by-nobody.txt")" = nobody ] || fail "nobody's file on B"
as_other() { setpriv --reuid daemon --regid daemon --clear-groups "$@"; }
[ "$(as_other cat "$MNT/b.txt")" = "from B" ] || fail "another user cannot read"
as_other sh -c "echo x >>'$MNT/b.txt'" 2>/dev/null && fail "another user could write"
as_other sh -c "echo x >'$MNT/other.txt'" 2>/dev/null && fail "another user could create a file"
out=$(svc_req "{\"op\":\"umount\",\"local\":\"$MNT\"}")
[ "$out" = '{"ok":true}' ] || fail "umount: $out"
mountpoint -q "$MNT" 2>/dev/null && fail "still mounted"

[ $failed = 0 ] && echo "tolva mount by the service: all checks passed"
exit $failed
