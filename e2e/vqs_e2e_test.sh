#!/usr/bin/env bash
# The real vqs against real daemons in a private network namespace: passwords handed over by
# VQS_PASSWORD and by `auth`, a key pair authorised on the other side, the wait for a click on
# "允许", the status, ping, otp, config and log reports, a listing, a shell command's output
# streams, input and exit code, a kept forward carrying 256 MiB that comes back after a restart,
# and 200 MiB copied both ways.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
client="$(dirname "$0")/ctl_client.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD

start_directory 31150

# Runs vqs; leaves $out, $err and $rc.
v() {
  "$vqs" "$@" >"$work/v.out" 2>"$work/v.err"
  rc=$?
  out=$(cat "$work/v.out")
  err=$(cat "$work/v.err")
}
expect() {  # what want-rc want-stdout want-stderr
  [ "$rc" = "$2" ] && [ "$out" = "$3" ] && [ "$err" = "$4" ] ||
    fail "$1: exit $rc, stdout [$out], stderr [$err]"
}
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1])
for k in sys.argv[2:]: v=v[k]
print(v)' "$@"; }

start a 40320 甲机
start b 40321 乙机
A="$work/a" B="$work/b" PB=127.0.0.1:40321
PW=right-horse-7
mkdir "$work/tree" "$work/tree/z"
printf x >"$work/tree/a"
printf xyz >"$work/tree/b"
ln -s z "$work/tree/l"
touch -h -d '2001-02-03 04:05:06 UTC' "$work/tree/a" "$work/tree/b" "$work/tree/z" "$work/tree/l"

# ---- B's fixed password; A without it, with a wrong one, then `auth`
v --dir "$A" "$PB" ls "$work/tree"
expect "ls before any password" 255 "" \
  "vqs：乙机 只让拿着它的密钥的设备连（固定密码、临时密码、连接时允许都没开）"
v --dir "$B" passwd --stdin <<<"$PW"
expect "passwd --stdin" 0 \
  "固定密码设好了：知道它的设备都能连、什么都能用，对方输一次就记住（功能开关只管点允许、临时密码进来的：现在开着 call clip desktop file）" ""
v --dir "$A" "$PB" ls "$work/tree"
expect "ls without the password" 255 "" "vqs：乙机 要密码
（对方要密码：先 vqs <ID> auth 输一次，或者 VQS_PASSWORD=密码 vqs …；密码可以是对方首页的一次性密码）"
VQS_PASSWORD=wrong-horse v --dir "$A" "$PB" ls "$work/tree"
expect "wrong VQS_PASSWORD" 255 "" "vqs：$PB 不认这个密码：密码不对"
v --dir "$A" "$PB" auth <<<"$PW"
expect "auth without a terminal" 255 "" \
  "vqs：不在终端里：用 VQS_PASSWORD=密码 vqs $PB auth，从环境变量给密码"
VQS_PASSWORD="$PW" v --dir "$A" "$PB" auth
expect "auth" 0 "" "密码对了（本机后台记在内存里，重启前连 $PB 不用再输）"

# ---- a listing: directories first, then by name; links marked
v --dir "$A" "$PB" ls "$work/tree"
expect "ls" 0 "$work/tree
l            0 2001-02-03 04:05 l/
d            0 2001-02-03 04:05 z/
-            1 2001-02-03 04:05 a
-            3 2001-02-03 04:05 b" ""
v --dir "$A" "$PB" ls "$work/none"
[ "$rc" = 255 ] && [[ "$err" == "vqs："*"$work/none"* ]] || fail "ls of a missing path: $rc $err"

# ---- a third device gets in with VQS_PASSWORD, a fourth with its key pair authorised on B
start c 40322 丙机
VQS_PASSWORD="$PW" v --dir "$work/c" "$PB" ls --json "$work/tree"
[ "$rc" = 0 ] && [ "$(python3 -c 'import json, sys
print(" ".join(sorted(e["name"] for e in json.loads(sys.argv[1])["entries"])))' "$out")" = "a b l z" ] ||
  fail "ls with VQS_PASSWORD: $rc $out $err"
start d 40323 丁机
# Its device ID first: B's log line of the key pair names the ID it claims, and a loaded machine
# can take a while to hand one out.
for i in $(seq 300); do
  v --dir "$work/d" status --json
  got=$(field "$out" server id 2>/dev/null)
  [ -n "$got" ] && [ "$got" != None ] && break
  sleep 0.1
done
v --dir "$work/d" key gen
pub=$out
[ "$rc" = 0 ] && [[ "$pub" == "tolva-ed25519 "* ]] &&
  [ "$err" = "本机放好密钥了（固定密码没设）。自己别的设备都导入同一把：这边 vqs key export，那边 vqs key import" ] ||
  fail "key gen: $rc [$out] [$err]"
v --dir "$B" authorize "$pub 丁机的"
[ "$rc" = 0 ] && [[ "$out" == "加上了："*"丁机的（马上生效："* ]] || fail "authorize: $rc [$out] [$err]"
v --dir "$work/d" "$PB" ls "$work/tree"
[ "$rc" = 0 ] && [ "$(echo "$out" | sed -n 3p)" = "d            0 2001-02-03 04:05 z/" ] ||
  fail "ls with an authorised key: $rc [$out] [$err]"
# A stale VQS_PASSWORD does not stand in the way of the key that B lets in; the refusal of a
# device that has no key is the wrong password's.
VQS_PASSWORD=stale-pass v --dir "$work/d" "$PB" ls "$work/tree"
[ "$rc" = 0 ] && [ "$(echo "$out" | sed -n 3p)" = "d            0 2001-02-03 04:05 z/" ] &&
  [[ "$err" == "vqs：VQS_PASSWORD 的密码对方没认（"*"），没用它" ]] ||
  fail "a stale VQS_PASSWORD beside a key: $rc [$out] [$err]"

# ---- a fifth device waits while B's user is asked, and goes on once they allow it
v --dir "$B" config ask on
[ "$rc" = 0 ] && [ "$err" = "改好了，马上生效" ] || fail "config ask on: $rc [$err]"
python3 "$client" first "$B/tolva.sock" '{"op":"events"}' 2 >"$work/events.out" &
pids+=($!)
wait_for "$work/events.out" hello 5 || fail "no events hello"
start e 40324 戊机
"$vqs" --dir "$work/e" "$PB" ls "$work/tree" >"$work/wait.out" 2>"$work/wait.err" &
waiter=$!
wait_for "$work/events.out" '"ev":"ask"' 10 || fail "no ask event: $(cat "$work/events.out")"
wait_for "$work/wait.err" . 5 || fail "no waiting note"
id=$(field "$(grep '"ev":"ask"' "$work/events.out")" id)
[ "$(python3 "$client" req "$B/tolva.sock" "{\"op\":\"answer\",\"id\":$id,\"allow\":true,\"remember\":false}")" = \
  '{"ok":true}' ] || fail "answer"
wait "$waiter"
rc=$?
[ "$rc" = 0 ] && [ "$(sed -n 3p "$work/wait.out")" = "d            0 2001-02-03 04:05 z/" ] &&
  [ "$(cat "$work/wait.err")" = \
    "vqs：乙机 要密码，或者等那边点「允许」——等着（也可以 VQS_PASSWORD=密码 vqs …，或者先 vqs <ID> auth）" ] ||
  fail "waiting for approval: $rc [$(cat "$work/wait.out")] [$(cat "$work/wait.err")]"
v --dir "$B" config ask off
[ "$rc" = 0 ] || fail "config ask off: $rc [$err]"

# ---- reports: status, ping, otp, config
v --dir "$A" status --json
status=$out
idA=$(field "$status" server id)
v --dir "$A" status
[ "$rc" = 0 ] && [ "$(echo "$out" | head -1)" = \
  "本机 甲机（[::]:40320）  ID $idA  服务器 已连  公网 127.0.0.1:40320  版本 $(field "$status" app_version)" ] ||
  fail "status: $rc [$out] [$err]"
grep -q '^  → fp:[0-9a-f]\{64\}（乙机）[0-9]* 秒\(，空闲.*\)\?$' "$work/v.out" || fail "status peer line: $out"
grep -q '^      \* #[0-9]* direct 127\.0\.0\.1:40321 \{14\}' "$work/v.out" || fail "status path line: $out"
v --dir "$A" --version
[ "$rc" = 0 ] && [ "$(echo "$out" | sed -n 2p)" = \
  "本机后台 $(field "$status" app_version)（$(field "$status" src_rev)）" ] || fail "--version: $out"
v --dir "$A" "$PB" ping
[ "$rc" = 0 ] && [ -z "$err" ] &&
  [[ "$out" =~ ^"$PB（乙机）：建连 "[0-9]+" ms，往返 "[0-9]+\.[0-9]" ms，走 direct $PB"$ ]] ||
  fail "ping: $rc [$out] [$err]"
v --dir "$A" 127.0.0.1:1 ping
[ "$rc" = 1 ] && [ -z "$out" ] && [[ "$err" == "127.0.0.1:1："* ]] || fail "ping nobody: $rc [$err]"

v --dir "$B" otp
expect "otp while off" 255 "" \
  "vqs：一次性密码关着：vqs config otp on 打开；也可以设固定密码（vqs passwd）或者用密钥对（vqs key）"
v --dir "$B" config otp on
[ "$rc" = 0 ] && [ "$err" = "改好了，马上生效" ] && [[ "$out" == *"  临时密码（用一次换一个）：开，现在是 "* ]] ||
  fail "config otp on: $rc [$out] [$err]"
v --dir "$B" otp
otp=$out
v --dir "$B" status --json
[ "$rc" = 0 ] && [ "$otp" = "$(field "$out" otp)" ] && [ ${#otp} = 6 ] || fail "otp: $otp, $out"
v --dir "$B" otp new
[ "$rc" = 0 ] && [ ${#out} = 6 ] && [ "$out" != "$otp" ] || fail "otp new: $rc $out was $otp"

# A bad port is refused before anything reaches the daemon's socket.
mkdir "$work/fake"
python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); s.listen(4); print("ready", flush=True)
while True:
    c, _ = s.accept(); print("contacted", flush=True); c.recv(65536); c.close()' \
  "$work/fake/tolva.sock" \
  >"$work/fake.out" &
pids+=($!)
wait_for "$work/fake.out" ready 5 || fail "fake socket"
v --dir "$work/fake" config port 65536
expect "config port 65536" 255 "" "vqs：口要是 0～65535 的数（0 = 随便挑）"
grep -q contacted "$work/fake.out" && fail "config port 65536 contacted the daemon"
v --dir "$work/fake" config port 65535
expect "config port 65535 against a socket that never answers" 255 "" "vqs：tolva 没回"
grep -q contacted "$work/fake.out" || fail "config port 65535 did not contact the socket"

# ---- the peer's shell command service: output streams, input, exit code; terminals refused
v --dir "$A" "$PB" shell -c 'printf out; printf err >&2; exit 7'
expect "shell -c" 7 out err
v --dir "$A" "$PB" shell -c 'printf 你好'
expect "shell -c UTF-8" 0 你好 ""
head -c 200000 /dev/urandom >"$work/in.bin"
v --dir "$A" "$PB" shell -c 'sha256sum' <"$work/in.bin"
expect "shell -c with 200 kB of input" 0 "$(sha256sum <"$work/in.bin")" ""
v --dir "$A" "$PB" shell -c 'cat >/dev/null; exit 3' </dev/null
expect "shell -c with empty input" 3 "" ""
# A command that is still writing ends when its client goes away.
"$vqs" --dir "$A" "$PB" shell -c 'echo $$; while :; do echo x; sleep 0.2; done' >"$work/chatty.out" &
chatty=$!
wait_for "$work/chatty.out" x 10 || fail "no output from the running command"
remote=$(head -1 "$work/chatty.out")
kill "$chatty"
wait "$chatty"
for _ in $(seq 100); do kill -0 "$remote" 2>/dev/null || break; sleep 0.1; done
kill -0 "$remote" 2>/dev/null && fail "the command outlived its client"
v --dir "$A" "$PB" shell <<<'exit 7'
[ "$rc" = 7 ] && [ "$err" = "" ] || fail "interactive shell: exit $rc, stderr [$err]"
v --dir "$A" "$PB" shell --list
expect "kept terminal sessions" 0 "" "对方没有给本机留着的终端会话"

# ---- a kept forward through B to an echo server: 256 MiB, then again after A restarts
start_echo 40400
v --dir "$A" "$PB" forward 40500:40400 --keep
expect "forward --keep" 0 \
  "转发 127.0.0.1:40500 → $PB 的 127.0.0.1:40400（在后台，记进了 tolva.json：tolva 重启后自动建好；vqs $PB unforward 40500 才停）" ""
v --dir "$A" "$PB" forward --keep
expect "forwards" 0 "127.0.0.1:40500 → $PB 的 127.0.0.1:40400" ""
[ "$(pump 40500 $((256 << 20)))" = same ] || fail "256 MiB through the forward"

kill -INT "$pid_a"
wait "$pid_a"
start a 40320 甲机
v --dir "$A" "$PB" forward
expect "forwards after restart" 0 "127.0.0.1:40500 → $PB 的 127.0.0.1:40400" ""
[ "$(pump 40500 $((4 << 20)))" = same ] || fail "forward after restart"
v --dir "$A" "$PB" unforward 40500
expect unforward 0 "" ""
v --dir "$A" "$PB" forward
expect "forwards after unforward" 0 "没有在跑的转发" ""
grep -q forwards "$A/tolva.json" && fail "unforward left the forward in tolva.json"
# Port 0: the line, the listing and unforward name the port the system chose.
v --dir "$A" "$PB" forward 0:40400
bound=$(echo "$out" | sed -n 's/^转发 127\.0\.0\.1:\([0-9]*\) → .*/\1/p')
[ "$rc" = 0 ] && [ -n "$bound" ] && [ "$bound" != 0 ] || fail "forward 0:40400: $rc [$out] [$err]"
[ "$(pump "$bound" 4096)" = same ] || fail "the forward on the chosen port carries nothing"
v --dir "$A" "$PB" forward
expect "forwards of port 0" 0 "127.0.0.1:$bound → $PB 的 127.0.0.1:40400" ""
v --dir "$A" "$PB" unforward "$bound"
expect "unforward of the chosen port" 0 "" ""

# ---- forwards a peer refuses: the command says why and opens nothing; a connection it refuses
# later is named where the forwards are listed
start f 40325 己机
v --dir "$B" otp
VQS_PASSWORD="$out" v --dir "$work/f" "$PB" forward 40510:40400
expect "forward without the peer's leave" 255 "" \
  "vqs：乙机 没给点允许、临时密码进来的开「端口转发」，输固定密码能用"
v --dir "$work/f" "$PB" forward
expect "forwards after the refusal" 0 "没有在跑的转发" ""
v --dir "$B" config feature fwd on
[ "$rc" = 0 ] || fail "config feature fwd on: $rc [$err]"
v --dir "$work/f" "$PB" forward 40510:40400
expect "forward with the peer's leave" 0 \
  "转发 127.0.0.1:40510 → $PB 的 127.0.0.1:40400（在后台，tolva 停了才停；要重启后还在加 --keep）" ""
[ "$(pump 40510 4096)" = same ] || fail "the forward with the peer's leave carries nothing"
v --dir "$B" config feature fwd off
[ "$rc" = 0 ] || fail "config feature fwd off: $rc [$err]"
[ "$(pump 40510 4096 2>/dev/null)" = same ] && fail "the peer's refusal carried a connection"
v --dir "$work/f" "$PB" forward
[ "$rc" = 0 ] && [ "$(echo "$out" | head -1)" = "127.0.0.1:40510 → $PB 的 127.0.0.1:40400" ] &&
  [[ "$(echo "$out" | sed -n 2p)" =~ ^"  上次连进来的没转过去（"[0-9-]+" "[0-9:]+"）：乙机 没给点允许、临时密码进来的开「端口转发」，输固定密码能用"$ ]] ||
  fail "the refusal in the listing: $rc [$out] [$err]"
v --dir "$work/f" "$PB" unforward 40510
expect "unforward the refused one" 0 "" ""

# ---- B's connection log
v --dir "$B" log 50 --json
python3 - "$out" "$idA" <<'PY' || fail "log --json: $out"
import json, sys
entries, ida = json.loads(sys.argv[1]), sys.argv[2]
from_a = [e for e in entries if e.get("claimed") == ida and e["dir"] == "in"]
assert len(from_a) == 2, entries  # before and after A's restart, newest first
after, before = from_a
assert before["name"] == "甲机" and before["via"] == ["password"] and "live" not in before, before
assert set(before["svcs"]) == {"file", "shell", "fwd"} and before["denied"] == ["file"], before
assert after["svcs"] == ["fwd"] and after["live"] is True, after
PY
v --dir "$B" log
grep -q "^[0-9][0-9]-[0-9][0-9] [0-9:]\{8\} ← fp:[0-9a-f]\{64\}（甲机）自称 $idA 凭固定密码 用了 \[[a-z,]*\] 被拒 \[file\] [0-9]* 秒 direct$" \
  "$work/v.out" || fail "log: $out"
grep -q "（丁机）自称 [0-9]* 凭密钥对 用了 \[file\] [0-9]* 秒 direct（进行中）$" \
  "$work/v.out" || fail "log of the key pair: $out"

# ---- 200 MiB copied up and down
head -c $((200 << 20)) /dev/urandom >"$work/big"
sum=$(sha256sum <"$work/big")
mkdir "$work/up" "$work/down"
v --dir "$A" "$PB" cp "$work/big" ":$work/up/big"
[ "$rc" = 0 ] && [[ "$err" =~ ^"上传 1 个文件，209.7 MB，"[0-9.]+" 秒，"[0-9.]+" MB/s"$ ]] ||
  fail "cp up: $rc [$out] [$err]"
[ "$(sha256sum <"$work/up/big")" = "$sum" ] || fail "uploaded file differs"
v --dir "$A" "$PB" cp ":$work/big" "$work/down/big"
[ "$rc" = 0 ] && [[ "$err" =~ ^"下载 1 个文件，209.7 MB，"[0-9.]+" 秒，"[0-9.]+" MB/s"$ ]] ||
  fail "cp down: $rc [$out] [$err]"
[ "$(sha256sum <"$work/down/big")" = "$sum" ] || fail "downloaded file differs"

[ $failed = 0 ] && echo "vqs end to end: all checks passed"
exit $failed
