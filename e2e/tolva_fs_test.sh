#!/usr/bin/env bash
# The remote file system between daemons in a private network namespace: B exports a directory
# and a read-only one; A, admitted by B's temporary password with `file` off so that the exports
# apply, sends every exchange through its control request `fs`; C is refused by B's gate.
set -u
tolva="$1"
testdir="$2"
drive="$3"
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
prove_password a "$B" "$otp" "temporary password"

python3 "$check" "$work/a/tolva.sock" "$B" "$work/export" "$work/ro-export" "$work/outside" \
  "$work/b.log" "$work/c/tolva.sock" || fail "remote file system checks"
mkdir -p "$work/export/c" "$work/outside-c"
python3 "$(dirname "$0")/fs_content_check.py" "$work/a/tolva.sock" "$B" "$work/export/c" \
  "$work/outside-c" "$work/b.log" || fail "file contents, listings and the change watch"

# The mounting side's operations through A's transport, each request counted by the driver.
D="$work/export/drive"
mkdir -p "$D"
jf() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]); print(v.get(sys.argv[2], "none"))' "$1" "$2"; }
head -c $((3 << 20)) /dev/urandom >"$work/three"
out=$("$drive" "$work/a/tolva.sock" "$B" "$D" 30 20 write "$work/three" three)
[ "$(jf "$out" n)" = $((3 << 20)) ] || fail "write_range of 3 MiB: $out"
out=$("$drive" "$work/a/tolva.sock" "$B" "$D" 30 20 read three 0 $((3 << 20)) "$work/three.back")
[ "$(sha256sum <"$work/three" | cut -d' ' -f1)" = "$(sha256sum <"$work/three.back" | cut -d' ' -f1)" ] ||
  fail "read_range of 3 MiB differs: $out"
[ "$(sha256sum <"$work/three" | cut -d' ' -f1)" = "$(sha256sum <"$D/three" | cut -d' ' -f1)" ] ||
  fail "the file on B differs"
head -c $((5 << 19)) /dev/urandom >"$D/short"
out=$("$drive" "$work/a/tolva.sock" "$B" "$D" 30 20 read short 0 $((3 << 20)) "$work/short.back")
[ "$(jf "$out" len)" = $((5 << 19)) ] && [ "$(jf "$out" requests)" = 3 ] && [ "$(jf "$out" peak)" = 3 ] ||
  fail "3 MiB read of a 2.5 MiB file: $out"
head -c $((10 << 20)) /dev/urandom >"$D/ten"
out=$("$drive" "$work/a/tolva.sock" "$B" "$D" 30 20 read ten 0 $((10 << 20)) "$work/ten.back")
# Two batches (8, then 2), at most four 1 MiB requests in flight (the permits). The second batch
# starts only once the first has ended; a loaded machine may also drain the first batch in between.
last_wave=$(python3 -c 'import json,sys; w=json.loads(sys.argv[1])["waves"]; print(w[-1] if sum(w) == 10 else -1)' "$out")
[ "$(jf "$out" len)" = $((10 << 20)) ] && [ "$last_wave" = 2 ] && [ "$(jf "$out" peak)" = 4 ] ||
  fail "10 MiB read as 8 then 2: $out"
cmp -s "$D/ten" "$work/ten.back" || fail "10 MiB read differs"

# A listing of several pages through the operations: the 5,000 names left, once each, in order.
out=$("$drive" "$work/a/tolva.sock" "$B" "$work/export/c" 30 20 list many)
[ "$(jf "$out" count)" = 5000 ] && [ "$(jf "$out" sorted)" = True ] &&
  [ "$(jf "$out" unique)" = True ] && [ "$(jf "$out" first)" = F00001 ] &&
  [ "$(jf "$out" requests)" -gt 1 ] || fail "list_directory: $out"
out=$("$drive" "$work/a/tolva.sock" "$B" "$work/export/c" 30 20 list empty)
[ "$(jf "$out" count)" = 0 ] && [ "$(jf "$out" requests)" = 1 ] || fail "empty listing: $out"

# B stopped for 5 s during a 20 MiB write and started again: the call goes on and completes.
# A proves the permanent password, which it remembers and proves again to the restarted B.
prove_password a "$B" right-horse-7 "permanent password"
head -c $((20 << 20)) /dev/urandom >"$work/twenty"
"$drive" "$work/a/tolva.sock" "$B" "$D" 30 20 write "$work/twenty" twenty >"$work/twenty.out" \
  2>"$work/twenty.err" &
drive_pid=$!
for _ in $(seq 500); do
  [ -e "$D/twenty" ] && break
  sleep 0.01
done
kill -KILL "$pid_b"
wait "$pid_b" 2>/dev/null
sleep 5
start b 40341 乙机
wait "$drive_pid"
out=$(cat "$work/twenty.out")
[ "$(jf "$out" n)" = $((20 << 20)) ] || fail "20 MiB write across B's restart: $out"
cmp -s "$work/twenty" "$D/twenty" || fail "20 MiB file differs after B's restart"
[ "$(grep -c "目录映射：请求发不出去（.*），挂起重试，最多等 30 秒" "$work/twenty.err")" = 1 ] ||
  fail "suspension lines: $(cat "$work/twenty.err")"
[ "$(grep -c "目录映射：对方又连上了，挂起的请求接着做" "$work/twenty.err")" = 1 ] ||
  fail "reconnection lines: $(cat "$work/twenty.err")"

# With B down and a maximum wait of 3 s the call gives up with 110.
kill -INT "$pid_b"
wait "$pid_b"
out=$("$drive" "$work/a/tolva.sock" "$B" "$D" 3 2 stat three 2>"$work/drive.err")
[ "$(jf "$out" errno)" = 110 ] || fail "B down: $out $(tail -5 "$work/drive.err")"
grep -q "目录映射：请求发不出去（.*），挂起重试，最多等 3 秒" "$work/drive.err" ||
  fail "no suspension line: $(tail -3 "$work/drive.err")"
grep -q "目录映射：three 等了 [0-9]* 秒还是发不出去（.*），回错误" "$work/drive.err" ||
  fail "no give-up line: $(tail -3 "$work/drive.err")"

# With the variable at 0, hello offers nothing (read at every hello).
TOLVA_FS_WIN_CAPS=0 start b 40341 乙机
otp=$(field "$(req b '{"op":"status"}')" otp)
prove_password a "$B" "$otp" "temporary password after the restart"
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
