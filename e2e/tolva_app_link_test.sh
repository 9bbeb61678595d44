#!/usr/bin/env bash
# GUI operations through the app link: a daemon started with TOLVA_TEST_GUI hands this machine's
# GUI operations (control request `open` to "local", vqs local …) and a peer's to the fake app;
# a daemon without it refuses local ones and logs nothing about a fake app.
set -u
tolva="$1"
testdir="$2"
vqs="$3"
here="$(dirname "$0")"
client="$here/ctl_client.py"
gui="$here/gui_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_TEST_GUI DISPLAY

start_directory 31170
fake_line="测试：屏幕操作交给假的 app（TOLVA_TEST_GUI）"

start a 40350 甲机
TOLVA_TEST_GUI=1 start b 40351 乙机
B=127.0.0.1:40351

# ---- without the variable: no fake app, local GUI operations refused
grep -q "$fake_line" "$work/a.log" && fail "plain daemon claims a fake app"
got=$(python3 "$gui" op "$work/a/tolva.sock" local "" '{"op":"info"}')
[ "$got" = '{"ok":false,"why":"这个版本的 tolva 没有本机界面操作"}' ] || fail "plain local gui: $got"

# ---- with it: the start-up line, and local operations answered by the fake app
grep -q "$fake_line" "$work/b.log" || fail "no start-up line: $(cat "$work/b.log")"
bop() { python3 "$gui" op "$work/b/tolva.sock" local "$@"; }
got=$(bop "@screen" '{"op":"info"}')
[ "$got" = '{"ok":true,"why":"{\"displays\":[{\"current\":true,\"height\":240,\"id\":\"0\",\"index\":0,\"name\":\"测试屏\",\"primary\":true,\"width\":108}],\"note\":[\"测试：假的 app\",\"谁在问：\"]}"}' ] || fail "local info: $got"
got=$(bop "" '{"op":"click","x":108,"y":0}')
[ "$got" = '{"ok":false,"why":"(108, 0) 不在屏幕里（屏幕 108×240）"}' ] || fail "click off screen: $got"
got=$(bop "@@2" '{"op":"info"}')
[ "$got" = '{"ok":false,"why":"这台设备只有一块屏（vqs info 列的序号 0），没有 2"}' ] ||
  fail "second screen: $got"
got=$(bop "0" '{"op":"screenshot","region":[100,230,50,50]}' "$work/shot.png")
[ "$got" = '{"ok":true,"why":"{\"height\":10,\"screen\":[108,240],\"via\":\"fake\",\"width\":8}"}' ] ||
  fail "local screenshot: $got"
# The fake screen's pixel at (x, y) is red x, green y, blue 7.
check_fake_png() {  # file x y w h
  python3 - "$here" "$@" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import gui_client
path, x, y, w, h = sys.argv[2], *map(int, sys.argv[3:])
with open(path, "rb") as f:
    got_w, got_h, rows = gui_client.decode_rgb(f.read())
assert (got_w, got_h) == (w, h), (got_w, got_h)
for r, row in enumerate(rows):
    want = b"".join(bytes([x + c, y + r, 7]) for c in range(w))
    assert bytes(row) == want, (r, bytes(row[:6]).hex())
print("ok")
PY
}
[ "$(check_fake_png "$work/shot.png" 100 230 8 10)" = ok ] || fail "local screenshot pixels"
out=$("$vqs" --dir "$work/b" local screenshot -R 1,2,3,4 -o "$work/cli.png" 2>&1) ||
  fail "vqs local screenshot: $out"
[ "$(check_fake_png "$work/cli.png" 1 2 3 4)" = ok ] || fail "vqs local screenshot pixels: $out"

# ---- a peer's operation goes to the fake app too, which learns who asked
take_password b right-horse-7
prove_password a "$B" right-horse-7
got=$(python3 "$gui" op "$work/a/tolva.sock" "$B" "" '{"op":"info"}')
case "$got" in
  '{"ok":true,"why":"{\"displays\":[{\"current\":true,'*'\"谁在问：甲机（'*'）\"]}"}') ;;
  *) fail "peer info through the fake app: $got" ;;
esac

# ---- the same through vqs: the peer's one screen, its refusals of others, a screenshot
out=$("$vqs" --dir "$work/a" "$B" info 2>&1) || fail "vqs peer info: $out"
case "$out" in *测试屏*) ;; *) fail "vqs peer info lacks the screen: $out" ;; esac
for d in 1 @@2; do
  out=$("$vqs" --dir "$work/a" "$B" info -d "$d" 2>&1)
  case "$out" in
    *"这台设备只有一块屏（vqs info 列的序号 0），没有 ${d##*@}"*) ;;
    *) fail "vqs peer info of display $d: $out" ;;
  esac
done
out=$("$vqs" --dir "$work/a" "$B" screenshot -R 100,230,50,50 -o "$work/peer.png" 2>&1) ||
  fail "vqs peer screenshot: $out"
[ "$(check_fake_png "$work/peer.png" 100 230 8 10)" = ok ] || fail "vqs peer screenshot pixels: $out"

[ $failed = 0 ] && echo "tolva app link: all checks passed"
exit $failed
