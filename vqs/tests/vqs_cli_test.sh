#!/usr/bin/env bash
# The program's exit statuses and lines without a daemon: usage (2), a dead data directory
# (255 with the connection line), the version report, refusals made before connecting.
set -u
vqs="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
unset VQS_PASSWORD
export TOLVA_DIR="$work/none"

check() {  # want-status want-stderr-first-line args...
  local want_rc="$1" want_err="$2"
  shift 2
  local err rc
  err=$("$vqs" "$@" 2>&1 >/dev/null)
  rc=$?
  [ "$rc" = "$want_rc" ] || fail "vqs $*: exit $rc, want $want_rc ($err)"
  [ "$(printf '%s\n' "$err" | head -1)" = "$want_err" ] || fail "vqs $*: stderr $err"
}

for args in "" "-h" "--help" "--dir" "status --dir" "123" "123 frob" "usb frob" "serial frob" "login"; do
  # shellcheck disable=SC2086
  check 2 "用法：" $args
done
[ "$("$vqs" 2>&1 | wc -l)" = 40 ] || fail "usage is not 40 lines"

check 255 "vqs：连不上本机的 tolva（$work/none/tolva.sock）：后台没起来？: No such file or directory (os error 2)" status
check 255 "vqs：连不上本机的 tolva（$work/d/tolva.sock）：后台没起来？: No such file or directory (os error 2)" status --dir "$work/d"
check 255 "vqs：口要是 0～65535 的数（0 = 随便挑）" config port 65536
check 255 "vqs：forward 要 <本地口>:[主机:]<口>，实际是 8080" 123 forward 8080
check 255 "vqs：会话号要是数字：x" 123 shell --attach x
check 255 "vqs：源和目标正好有一个是对方的路径（前面加冒号）" 123 cp a b
check 255 "vqs：别把密码写在命令行上（会留在 shell 历史、进程列表里）：交互输，或者 --stdin 从标准输入给" passwd secret
check 255 "vqs：不在终端里：用 vqs passwd --stdin，从标准输入给一行密码" passwd --json </dev/null
check 255 "vqs：密码至少 8 位（别人知道设备 ID 就能来试）" passwd --stdin <<<$'abc\r'
# Without a terminal and VQS_PASSWORD, auth refuses before it reaches the daemon (whose missing
# socket would be the error otherwise); with the variable it goes on to the daemon.
check 255 "vqs：不在终端里：用 VQS_PASSWORD=密码 vqs 123 auth，从环境变量给密码" 123 auth </dev/null
check 255 "vqs：不在终端里：用 VQS_PASSWORD=密码 vqs 123 auth，从环境变量给密码" 123 auth <<<$'pw\n'
VQS_PASSWORD=pw-from-env check 255 \
  "vqs：连不上本机的 tolva（$work/none/tolva.sock）：后台没起来？: No such file or directory (os error 2)" \
  123 auth </dev/null

out=$("$vqs" --version 2>/dev/null)
rc=$?
[ "$rc" = 0 ] || fail "--version exit $rc"
[ "$(printf '%s\n' "$out" | sed -n 2p)" = "本机后台没连上" ] || fail "--version: $out"
[[ "$(printf '%s\n' "$out" | head -1)" == "vqs 1."* ]] || fail "--version: $out"

# The MCP server: a read error on standard input is a failure; a client that stops reading its
# responses holds up nothing but them: every one comes once it reads again, in order, and a bad
# line meanwhile still ends the server at once.
check 255 "vqs：读标准输入: Is a directory (os error 21)" mcp </
python3 - "$vqs" <<'PY' || fail "MCP server with a client that stops reading"
import json, os, select, subprocess, sys, time
n = 300
lines = b"".join(b'{"jsonrpc":"2.0","id":%d,"method":"tools/list"}\n' % i for i in range(n))
def start():
    return subprocess.Popen([sys.argv[1], "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
def wait_until(cond, what, limit=60):
    deadline = time.monotonic() + limit
    while not cond():
        if time.monotonic() > deadline:
            sys.exit("timed out: " + what)
        time.sleep(0.05)
def answering(p):
    ready, _, _ = select.select([p.stdout], [], [], 0)
    return bool(ready)

p = start()
p.stdin.write(lines)
p.stdin.flush()
wait_until(lambda: answering(p), "first response")
p.stdin.close()
ids = [json.loads(l)["id"] for l in p.stdout.read().splitlines()]
if ids != list(range(n)) or p.wait(60) != 0:
    sys.exit("after the stall: %d responses, exit %s" % (len(ids), p.returncode))

p = start()
p.stdin.write(lines + b"\xff\n")
p.stdin.flush()
try:
    code = p.wait(60)
except subprocess.TimeoutExpired:
    p.kill()
    p.wait()
    sys.exit("a bad line did not end the server while nobody read its responses")
err = p.stderr.read().decode()
if code != 255 or "stream did not contain valid UTF-8" not in err:
    sys.exit("bad line: exit %d, stderr %r" % (code, err))
PY

# authorize edits the file itself, no daemon needed.
D="$work/keys"
mkdir -p "$D"
fp=$(printf 'A%.0s' $(seq 64))
out=$("$vqs" --dir "$D" authorize "tolva $fp 我的 笔记本") || fail "authorize add"
[ "$out" = "加上了：设备 aaaaaaaaaaaaaaaa…aaaaaaaa 我的 笔记本（马上生效：拿着它的设备连本机不用密码、什么都能用）" ] ||
  fail "authorize add: $out"
[ "$("$vqs" --dir "$D" authorize "${fp,,}")" = "已经在里面了" ] || fail "authorize again"
[ "$("$vqs" --dir "$D" authorize)" = "设备 aaaaaaaaaaaaaaaa…aaaaaaaa  我的 笔记本" ] || fail "authorize list"
[ "$("$vqs" --dir "$D" authorize --rm AAAA)" = "删了 设备 aaaaaaaaaaaaaaaa…aaaaaaaa（马上生效）" ] || fail "authorize rm"
[ -s "$D/authorized_keys" ] && fail "authorized_keys not empty after removing its only line"
check 255 "vqs：「zz」对不上哪一个" --dir "$D" authorize --rm zz
exit 0
