#!/usr/bin/env bash
# The remote file system between daemons in a private network namespace: B exports a directory
# and a read-only one; A, admitted by B's temporary password with `file` off so that the exports
# apply, sends every exchange through its control request `fs`; C is refused by B's gate.
set -u
tolva="$1"
testdir="$2"
client="$(dirname "$0")/ctl_client.py"
check="$(dirname "$0")/fs_check.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_FS_WIN_CAPS

field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

start_directory 31150
mkdir -p "$work/export" "$work/ro-export" "$work/outside"
mkdir -p -m 700 "$work/b"
printf '{\n  "server": "127.0.0.1:31150",\n  "server_fp": "%s",\n  "port": 40341,\n  "exports": [{"path": "%s", "readonly": false}, {"path": "%s", "readonly": true}]\n}\n' \
  "$server_fp" "$work/export" "$work/ro-export" >"$work/b/tolva.json"
start a 40340 甲机
SPDLOG_LEVEL="info,vq_fs::server=debug" start b 40341 乙机
start c 40342 丙机
B=127.0.0.1:40341

req b '{"op":"settings","set":{"password":"right-horse-7","auth":"password","accept_otp":true,"features":{"file":false,"mount":true}}}' >/dev/null
otp=$(field "$(req b '{"op":"status"}')" otp)
[ "$(req a "{\"op\":\"auth\",\"peer\":\"$B\",\"password\":\"$otp\"}")" = '{"ok":true,"why":null}' ] ||
  fail "temporary password"

python3 "$check" "$work/a/tolva.sock" "$B" "$work/export" "$work/ro-export" "$work/outside" \
  "$work/b.log" "$work/c/tolva.sock" || fail "remote file system checks"
mkdir -p "$work/export/c" "$work/outside-c"
python3 "$(dirname "$0")/fs_content_check.py" "$work/a/tolva.sock" "$B" "$work/export/c" \
  "$work/outside-c" "$work/b.log" || fail "file contents, listings and the change watch"

# With the variable at 0, hello offers nothing (read at every hello).
kill -INT "$pid_b"
wait "$pid_b"
TOLVA_FS_WIN_CAPS=0 start b 40341 乙机
otp=$(field "$(req b '{"op":"status"}')" otp)
[ "$(req a "{\"op\":\"auth\",\"peer\":\"$B\",\"password\":\"$otp\"}")" = '{"ok":true,"why":null}' ] ||
  fail "temporary password after the restart"
got=$(python3 - "$work/a/tolva.sock" "$B" "$work/export" <<'PY'
import json, socket, struct, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
def frame(b): return struct.pack(">I", len(b)) + b
s.sendall(frame(json.dumps({"op": "fs", "peer": sys.argv[2], "path": sys.argv[3]}).encode()))
def exact(n):
    d = b""
    while len(d) < n:
        c = s.recv(n - len(d))
        if not c: break
        d += c
    return d
n = struct.unpack(">I", exact(4))[0]; exact(n)
s.sendall(frame(b'{"op":"hello"}') + b"\0\0\0\0")
s.shutdown(socket.SHUT_WR)
n = struct.unpack(">I", exact(4))[0]
print(exact(n).decode())
PY
)
[ "$got" = '{"r":"hello","caps":[]}' ] || fail "hello with TOLVA_FS_WIN_CAPS=0: $got"

[ $failed = 0 ] && echo "tolva remote file system: all checks passed"
exit $failed
