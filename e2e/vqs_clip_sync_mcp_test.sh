#!/usr/bin/env bash
# vqs against two daemons, each on its own Xvfb screen (B's 2560×1440): clip get / set / sync and
# its second name clipboard, the clipboard history, one-way directory sync, send to B's
# Downloads, and the MCP server, by raw lines and through the official MCP client when its
# package is installed (vqs/tests/mcp_sdk).
set -u
tolva="$1"
testdir="$2"
vqs="$3"
here="$(dirname "$0")"
client="$here/ctl_client.py"
sdk_dir="$(cd "$here/../vqs/tests/mcp_sdk" && pwd)"

for tool in Xvfb xdotool xclip python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool missing (Debian packages xvfb, xdotool, xclip, python3)"
    exit 77
  fi
done

# X clients fall back from the abstract socket, which is the namespace's own, to the file under
# /tmp/.X11-unix: once B's screen is gone (at the end), B's daemon would reach another test's
# screen of the same number there. A private mount namespace keeps that folder this test's.
export TOLVA_NETNS_MOUNT=1
source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix ||
  { echo "FAIL cannot mount a private /tmp/.X11-unix"; exit 1; }
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_TEST_CLIP_BPS VQS_CLIP_OUT VQS_CLIP_IMAGE VQS_PASSWORD

start_xvfb 320x240 a
start_xvfb 2560x1440 b
png_of() { python3 "$here/clip_png.py" decode "$1" | cut -d' ' -f1,2,5; }

mkdir -p "$work/home_a" "$work/home_b"
start_directory 31197
HOME=$work/home_a DISPLAY=$display_a start a 40378 甲机
HOME=$work/home_b DISPLAY=$display_b start b 40379 乙机
B=127.0.0.1:40379
req b '{"op":"settings","set":{"password":"right-horse-7","auth":"password"}}' >/dev/null
[ "$(req a "{\"op\":\"auth\",\"peer\":\"$B\",\"password\":\"right-horse-7\"}")" = \
  '{"ok":true,"why":null}' ] || fail "password proof"
V() { DISPLAY=$display_a "$vqs" --dir "$work/a" "$@"; }

# ---- clipboard get / set -----------------------------------------------------------------------
clip_in "$display_b" "text from B"
V "$B" clip >"$work/got.txt" 2>"$work/got.err" || fail "clip get: $(cat "$work/got.err")"
printf 'text from B' | cmp -s - "$work/got.txt" || fail "clip get printed: $(od -c "$work/got.txt")"

V "$B" clip set 你好 2>"$work/set.err" || fail "clip set: $(cat "$work/set.err")"
wait_clip "$display_b" "你好" 10 || fail "B after clip set: $(clip_out "$display_b")"
V "$B" clipboard set "second name" || fail "clipboard set"
wait_clip "$display_b" "second name" 10 || fail "B after clipboard set: $(clip_out "$display_b")"
# Without a text: standard input; an empty one leaves B's clipboard alone and says so.
printf 'from stdin' | V "$B" clip set || fail "clip set from standard input"
wait_clip "$display_b" "from stdin" 10 || fail "B after clip set from stdin: $(clip_out "$display_b")"
out=$(V "$B" clip set </dev/null 2>&1)
[ $? = 255 ] && [ "$out" = "vqs：标准输入是空的，没动 $B 的剪贴板（要清成空文字：vqs $B clip set ''）" ] ||
  fail "clip set with an empty standard input: $out"
[ "$(clip_out "$display_b")" = "from stdin" ] || fail "B after an empty stdin: $(clip_out "$display_b")"
# On a terminal it says what it wants, then takes what is typed up to Ctrl-D.
python3 - "$vqs" "$work/a" "$B" <<'PY' || fail "clip set typed on a terminal"
import os, pty, select, signal, sys, time
vqs, d, peer = sys.argv[1:4]
pid, fd = pty.fork()
if pid == 0:
    os.execv(vqs, [vqs, "--dir", d, peer, "clip", "set"])
def give_up(why):
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    sys.exit(why)
seen = b""
deadline = time.monotonic() + 30
def read_some():  # b"" once the terminal's other side is gone
    global seen
    left = deadline - time.monotonic()
    if left <= 0 or not select.select([fd], [], [], left)[0]:
        give_up("waited 30 s: %r" % seen)
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        chunk = b""
    seen += chunk
    return chunk
want = ("输入要放进 %s 剪贴板的文字，Ctrl-D 结束（或者 vqs %s clip set 文字）：" % (peer, peer)).encode()
while want not in seen:
    if not read_some():
        give_up("prompt: %r" % seen)
os.write(fd, "敲的字\n\x04".encode())
while read_some():
    pass
_, status = os.waitpid(pid, 0)
if os.waitstatus_to_exitcode(status) != 0:
    sys.exit("exit %d: %r" % (os.waitstatus_to_exitcode(status), seen))
PY
wait_clip "$display_b" "敲的字" 10 || fail "B after a typed clip set: $(clip_out "$display_b")"
# sync needs this machine's X display: without one it says so, naming the variable.
out=$(DISPLAY= COMPUTERNAME=本机 "$vqs" --dir "$work/a" "$B" clip sync 2>&1)
[ $? = 255 ] &&
  [ "$out" = "vqs：本机：没有 X 显示，剪贴板用不了：要在图形界面的会话里，或者设好 DISPLAY（DISPLAY=）" ] ||
  fail "clip sync without a display: $out"

want=$(python3 "$here/clip_png.py" make "$work/a.png" 64 48)
V "$B" clip set --image "$work/a.png" 2>"$work/img.err" || fail "clip set --image: $(cat "$work/img.err")"
wait_png() {  # display file: true once the display's clipboard holds the made picture
  local i
  for i in $(seq 50); do
    DISPLAY=$1 timeout 5 xclip -selection clipboard -t image/png -o >"$2" 2>/dev/null
    [ "$(png_of "$2")" = "64 48 $want" ] && return 0
    sleep 0.1
  done
  return 1
}
wait_png "$display_b" "$work/b.png" || fail "B's picture: $(png_of "$work/b.png")"
V "$B" clip get >/dev/null 2>"$work/getimg.err"
grep -q "^对方剪贴板是图片 64×48，存到 tolva-clip-" "$work/getimg.err" ||
  fail "clip get of a picture: $(cat "$work/getimg.err")"
rm -f tolva-clip-*.png
clip_in "$display_b" "before set-image"
V "$B" clipboard set-image "$work/a.png" || fail "clipboard set-image"
wait_png "$display_b" "$work/b2.png" || fail "set-image on B: $(png_of "$work/b2.png")"
V "$B" clipboard get-image "$work/back.png" 2>/dev/null || fail "clipboard get-image"
[ "$(png_of "$work/back.png")" = "64 48 $want" ] || fail "get-image: $(png_of "$work/back.png")"

# A header that claims 8193 × 8193: refused before any of its bytes go.
python3 - "$work/huge.png" <<'EOF'
import struct, sys, zlib
def chunk(k, d): return struct.pack(">I", len(d)) + k + d + struct.pack(">I", zlib.crc32(k + d))
open(sys.argv[1], "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8193, 8193, 8, 6, 0, 0, 0)) + chunk(b"IEND", b""))
EOF
clip_in "$display_b" "kept"
out=$(V "$B" clip set --image "$work/huge.png" 2>&1)
[ $? = 255 ] && [ "$out" = "vqs：图片太大：8193×8193，45 字节" ] || fail "huge picture: $out"
[ "$(clip_out "$display_b")" = "kept" ] || fail "B after the huge picture: $(clip_out "$display_b")"
out=$(V "$B" clipboard paste 2>&1)
[ "$out" = "vqs：clipboard 只认 get / set / get-image / set-image，不认识 paste" ] ||
  fail "clipboard paste: $out"
# The word goes to the peer as it was typed; this peer refuses it in its answer.
out=$(V "$B" clip foo 2>&1)
[ "$out" = "vqs：剪贴板不认识 foo" ] || fail "clip foo: $out"

# ---- clip sync -----------------------------------------------------------------------------
clip_in "$display_a" "on A before"
V "$B" clip sync >"$work/sync.out" 2>"$work/sync.err" &
sync_pid=$!
pids+=($sync_pid)
wait_for "$work/sync.err" "剪贴板跟 $B 同步中，Ctrl-C 结束" 10 || fail "sync start: $(cat "$work/sync.err")"
# A copy made before a side's first look counts as held at the start and stays put, and nothing
# shows when that look happened: copy again, under a new text, until one goes across.
copy_across() {  # from-display to-display text: sets $copied to the text that arrived
  local n
  copied=$3
  for n in $(seq 10); do
    clip_in "$1" "$copied"
    wait_clip "$2" "$copied" 3 && return 0
    copied="$3 ($n)"
  done
  return 1
}
copy_across "$display_a" "$display_b" "copied on A" || fail "A's copy on B: $(clip_out "$display_b")"
copy_across "$display_b" "$display_a" "copied on B" || fail "B's copy on A: $(clip_out "$display_a")"
from_b=$copied
# What arrived is offered under every usual text target.
[ "$(DISPLAY=$display_a timeout 5 xclip -selection clipboard -t TARGETS -o | grep -cxE 'UTF8_STRING|STRING|TEXT|text/plain;charset=utf-8')" = 4 ] ||
  fail "A's text targets: $(DISPLAY=$display_a timeout 5 xclip -selection clipboard -t TARGETS -o | tr '\n' ' ')"
[ "$(DISPLAY=$display_a timeout 5 xclip -selection clipboard -t TEXT -o)" = "$from_b" ] ||
  fail "A's TEXT: $(DISPLAY=$display_a timeout 5 xclip -selection clipboard -t TEXT -o 2>&1)"
sleep 1.5
[ "$(clip_out "$display_a")" = "$from_b" ] && [ "$(clip_out "$display_b")" = "$from_b" ] ||
  fail "after the sync settled: A $(clip_out "$display_a"), B $(clip_out "$display_b")"
kill "$sync_pid" 2>/dev/null
wait "$sync_pid" 2>/dev/null
[ -s "$work/sync.out" ] && fail "sync printed: $(cat "$work/sync.out")"

# ---- clipboard history (A's own) ------------------------------------------------------------
wait_history() {  # pattern: until A's listing shows it
  local i
  for i in $(seq 100); do
    V clip history 2>/dev/null >"$work/hist.out"
    grep -q "$1" "$work/hist.out" && return 0
    sleep 0.1
  done
  return 1
}
clip_in "$display_a" "history text"
wait_history 'history text' || fail "no history entry for the text: $(cat "$work/hist.out")"
DISPLAY=$display_a xclip -selection clipboard -t image/png -i "$work/a.png"
wait_history '图片 64×48' || fail "no history entry for the picture: $(cat "$work/hist.out")"
V clip history >"$work/hist.out" 2>"$work/hist.err"
grep -Eq '^#[0-9]+ +[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  图片 64×48  [0-9]+ KB$' "$work/hist.out" ||
  fail "history picture line: $(cat "$work/hist.out")"
grep -Eq '^#[0-9]+ +[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}  文字 12 字节$' "$work/hist.out" ||
  fail "history text line: $(cat "$work/hist.out")"
grep -qx '      history text' "$work/hist.out" || fail "history preview: $(cat "$work/hist.out")"
img_id=$(grep '图片 64×48' "$work/hist.out" | head -1 | sed -E 's/^#([0-9]+).*/\1/')
out=$(V clip history show "$img_id" 2>&1)
[ "$out" = "vqs：第 $img_id 条是图片（64×48）：加 -o <文件.png> 存下来看" ] || fail "show picture: $out"
V clip history show "$img_id" -o "$work/hist.png" 2>"$work/show.err" || fail "show -o: $(cat "$work/show.err")"
[ "$(png_of "$work/hist.png" | cut -d' ' -f1,2)" = "64 48" ] || fail "saved picture"
out=$(V clip history -n abc 2>&1)
[ "$out" = "vqs：-n 后面要条数" ] || fail "-n abc: $out"
out=$("$vqs" --dir "$work/nowhere" 123456789 clip history show 2>&1)
[ "$out" = "vqs：要给编号：vqs 123456789 clip history show <编号>（编号看 vqs 123456789 clip history）" ] ||
  fail "show without a number: $out"

# ---- sync -----------------------------------------------------------------------------------
src=$work/src
mkdir -p "$src/一/二/三" "$src/空目录"
head -c 10485760 /dev/urandom >"$src/一/big.bin"
printf 'nested' >"$src/一/二/三/文件 ü.txt"
printf 'top' >"$src/top.txt"
ln -s top.txt "$src/link"
mkfifo "$src/pipe"
dst=$work/home_b/copies/tree
V "$B" sync "$src" ":$dst/" >"$work/sync1.out" 2>"$work/sync1.err" || fail "sync: $(cat "$work/sync1.err")"
grep -qx "  源里跳过的符号链接 / 特殊文件 2 个（不同步）" "$work/sync1.err" ||
  fail "skipped line: $(cat "$work/sync1.err")"
grep -q "→ $B:$dst：源 3 个文件；要传 3、一样的 0" "$work/sync1.err" || fail "plan: $(cat "$work/sync1.err")"
listing() { (cd "$1" && find . -type f -printf '%P %s %T@\n' | sed -E 's/\.[0-9]+$//' | sort); }
[ "$(listing "$src")" = "$(listing "$dst")" ] || fail "copy differs: $(listing "$dst")"
cmp -s "$src/一/big.bin" "$dst/一/big.bin" || fail "big file differs"
[ -e "$dst/link" ] || [ -e "$dst/pipe" ] && fail "link or FIFO copied"
V "$B" sync "$src" ":$dst" 2>"$work/sync2.err" || fail "second sync"
grep -q "要传 0、一样的 3" "$work/sync2.err" || fail "second plan: $(cat "$work/sync2.err")"
printf 'extra' >"$dst/extra.txt"
V "$B" sync "$src" ":$dst" --dry-run --delete >"$work/dry.out" 2>"$work/dry.err" ||
  fail "dry run: $(cat "$work/dry.err")"
[ "$(cat "$work/dry.out")" = "删 extra.txt" ] || fail "dry run plan: $(cat "$work/dry.out")"
[ -e "$dst/extra.txt" ] || fail "dry run removed something"
# Files removed at once, then folders deepest first, each empty by its turn.
mkdir -p "$dst/old/a/b/c" "$dst/old/d"
for f in old/x.txt old/a/y.txt old/a/b/c/z.txt old/d/w.txt; do printf 'gone' >"$dst/$f"; done
V "$B" sync "$src" ":$dst" --delete 2>"$work/delete.err" || fail "push with delete: $(cat "$work/delete.err")"
grep -q "、要删 5 个文件 5 个目录" "$work/delete.err" && grep -q "，删了 10 个，" "$work/delete.err" ||
  fail "push with delete said: $(cat "$work/delete.err")"
[ -e "$dst/old" ] || [ -e "$dst/extra.txt" ] && fail "left after the push with delete: $(ls -R "$dst")"
[ "$(listing "$src")" = "$(listing "$dst")" ] || fail "tree after the push with delete: $(listing "$dst")"
mkdir -p "$work/local"
printf 'mine' >"$work/local/keep.txt"
out=$(V "$B" sync --delete ":$work/home_b/nothing" "$work/local" 2>&1)
[ $? = 255 ] && [[ "$out" == "vqs：列对方的 $work/home_b/nothing："* ]] || fail "missing source: $out"
[ "$(cat "$work/local/keep.txt")" = "mine" ] || fail "local tree touched"
V "$B" sync --delete ":$dst" "$work/pulled" 2>"$work/pull.err" || fail "pull: $(cat "$work/pull.err")"
[ "$(listing "$dst")" = "$(listing "$work/pulled")" ] || fail "pulled tree differs"

# ---- send -----------------------------------------------------------------------------------
mkdir -p "$work/d"
printf 'one' >"$work/a.txt"
printf 'two' >"$work/d/a.txt"
V "$B" send "$work/a.txt" "$work/d/a.txt" >"$work/send.out" 2>"$work/send.err"
rc=$?
[ $rc = 0 ] || fail "send: $rc $(cat "$work/send.err")"
[ "$(cat "$work/send.out")" = "~/Downloads/a.txt
~/Downloads/a (1).txt" ] || fail "send printed: $(cat "$work/send.out")"
[ "$(tail -1 "$work/send.err")" = "放进了对方的剪贴板" ] || fail "send notes: $(cat "$work/send.err")"
[ "$(cat "$work/home_b/Downloads/a.txt")$(cat "$work/home_b/Downloads/a (1).txt")" = "onetwo" ] ||
  fail "B's Downloads: $(ls "$work/home_b/Downloads")"

# ---- MCP: raw lines --------------------------------------------------------------------------
out=$(printf '%s\n' 'garbage' '{"jsonrpc":"2.0","id":1,"method":"resources/list"}' '[1,2]' \
  '{"jsonrpc":"2.0","method":"notifications/initialized"}' \
  '{"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"}' \
  '{"id":3,"method":"ping"}' \
  '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}}' |
  V mcp)
first=$(echo "$out" | head -1)
[[ "$first" == '{"error":{"code":-32700,"message":"parse error: '*'"},"id":null,"jsonrpc":"2.0"}' ]] ||
  fail "garbage: $first"
[ "$(echo "$out" | sed -n 2,6p)" = \
  '{"error":{"code":-32601,"message":"method not found: resources/list"},"id":1,"jsonrpc":"2.0"}
{"error":{"code":-32600,"message":"invalid request: batches are not supported"},"id":null,"jsonrpc":"2.0"}
{"id":123456789012345678901234567890,"jsonrpc":"2.0","result":{}}
{"error":{"code":-32600,"message":"invalid request: jsonrpc must be \"2.0\""},"id":3,"jsonrpc":"2.0"}
{"error":{"code":-32602,"message":"invalid params: unknown tool: nope"},"id":4,"jsonrpc":"2.0"}' ] ||
  fail "raw lines: $out"
[ "$(echo "$out" | wc -l)" = 6 ] || fail "lines answered: $out"
# End of input while a call runs: its answer comes, then the server ends well.
out=$( (printf '%s\n' '{"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"shell","arguments":{"peer":"'"$B"'","command":"sleep 1; printf late"}}}') |
  V mcp)
rc=$?
[ $rc = 0 ] && [[ "$out" == *'"text":"late\n[exit code 0]"'* ]] || fail "call at the end of input: $rc $out"
out=$(printf '%s\n' '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"status","arguments":{}}}' |
  TOLVA_DIR=$work/a "$vqs" mcp)
[[ "$out" == *甲机* ]] || fail "status through TOLVA_DIR: $out"

# ---- MCP: the official client ----------------------------------------------------------------
if ! command -v node >/dev/null; then
  echo "SKIP part: node missing (Debian package nodejs): the MCP SDK client was not run"
elif [ ! -d "$sdk_dir/node_modules/@modelcontextprotocol/sdk" ]; then
  echo "SKIP part: $sdk_dir/node_modules missing (scripts/setup.sh runs npm ci): the MCP SDK client was not run"
else
  printf 'for copy' >"$work/up.txt"
  DISPLAY=$display_b xdotool mousemove 5 5
  clip_in "$display_b" "sdk text"
  HOME=$work/home_a timeout 150 node "$sdk_dir/mcp_client.mjs" "$vqs" "$work/a" "$B" "$work" "$display_b" \
    >"$work/sdk.out" 2>"$work/sdk.err" || fail "MCP client: $(tail -20 "$work/sdk.out") $(tail -20 "$work/sdk.err")"
  grep -q '^all passed$' "$work/sdk.out" || fail "MCP client output: $(cat "$work/sdk.out")"
fi

# ---- send, when B's clipboard is gone: the files stay, exit 3 --------------------------------
kill "${pids[1]}" 2>/dev/null  # B's Xvfb, started second
for i in $(seq 100); do kill -0 "${pids[1]}" 2>/dev/null || break; sleep 0.05; done
printf 'three' >"$work/c.txt"
V "$B" send "$work/c.txt" >"$work/send3.out" 2>"$work/send3.err"
rc=$?
[ $rc = 3 ] || fail "send without B's clipboard: $rc $(cat "$work/send3.err")"
grep -q "^文件传过去了，但没放进对方的剪贴板：" "$work/send3.err" || fail "send 3: $(cat "$work/send3.err")"
[ "$(cat "$work/home_b/Downloads/c.txt")" = "three" ] || fail "c.txt not kept"

[ "$failed" = 0 ] && echo "PASS vqs clipboard, history, sync, send and MCP"
exit "$failed"
