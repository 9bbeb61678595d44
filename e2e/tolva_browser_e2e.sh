#!/usr/bin/env bash
# The browser viewer end to end: daemon B shows a private 1280x720 Xvfb screen (red root, a corner
# repainted all the time, a 440 Hz tone on a private PulseAudio); `vqs desktop` asks daemon A
# (which proved B's password) for a gateway; raw HTTP clients check its answers and its header,
# Host, Origin and owner rules; headless Chromium checks the page on a live view of B, its input,
# sound, a view refused through daemon C, B's (synthetic) camera and its overlay, the page's own
# rules against a scripted WebSocket, and the end of B.
set -u
tolva="$1"
testdir="$2"
drive="$3"
vqs="$4"
here="$(dirname "$0")"
client="$here/ctl_client.py"
http="$here/browser_http.py"

for tool in Xvfb xsetroot xdotool setpriv node; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool missing"
    exit 77
  fi
done
if [ ! -x /usr/bin/chromium ]; then
  echo "SKIP: /usr/bin/chromium missing (Debian package chromium; scripts/setup.sh)"
  exit 77
fi
if [ ! -d "$here/browser/node_modules/playwright-core" ]; then
  echo "SKIP: e2e/browser/node_modules missing (npm ci in e2e/browser; scripts/setup.sh)"
  exit 77
fi

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL
began=$(date +%s)

start_xvfb 1280x720
xsetroot -solid red || fail "xsetroot"
# A small red window that keeps the keyboard focus and tells which keys reached B.
python3 "$here/x_key_logger.py" 120 60 ff0000 >"$work/keys.log" 2>&1 &
pids+=($!)
wait_for "$work/keys.log" ready 5 || fail "key logger: $(cat "$work/keys.log")"
# The painted corner goes on top of the logger's window: under it, the screen would stand still
# and the host would rightly stop sending pictures.
"$drive" paint &
pids+=($!)
start_tone

start_directory 31180
start a 40350 甲机
VQ_CAMERA_FAKE=1 start b 40351 乙机
start c 40352 丙机
B=127.0.0.1:40351

take_password b red-screen-9
prove_password a "$B" red-screen-9

url=$("$vqs" --dir "$work/a" "$B" desktop --no-open) || fail "vqs desktop: $url"
echo "address: $url"
[[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)/([0-9a-f]{32})/\?ws=ws://127\.0\.0\.1:([0-9]+)/([0-9a-f]{32})/ws$ ]] ||
  fail "address form: $url"
port=${BASH_REMATCH[1]}
token=${BASH_REMATCH[2]}
[ "${BASH_REMATCH[3]}/${BASH_REMATCH[4]}" = "$port/$token" ] || fail "address repeats: $url"

# ---- raw HTTP --------------------------------------------------------------------------------
# The slow ones run meanwhile: a head in pieces over 4 s, one that stalls past 5 s.
python3 "$http" "$port" --pieces "/$token/" >"$work/pieces.out" 2>&1 &
pieces=$!
python3 "$http" "$port" --stall "/$token/" >"$work/stall.out" 2>&1 &
stall=$!
python3 "$http" "$port" --silent >"$work/silent.out" 2>&1 &
silent=$!

head200='b'\''HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 27266\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n<!doctype html>'
nf='b'\''HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 12\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n\xe6\xb2\xa1\xe6\x9c\x89\xe8\xbf\x99\xe4\xb8\xaa'\'
page_ok() {  # path: the page and its length
  local got
  got=$(python3 "$http" "$port" "$1")
  [[ "$got" == "$head200"* ]] || fail "page at $1: ${got:0:200}"
  python3 - "$port" "$1" <<'EOF' || fail "page body at $1"
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(f"GET {sys.argv[2]} HTTP/1.1\r\nHost: 127.0.0.1:{sys.argv[1]}\r\n\r\n".encode())
data = b""
while True:
    c = s.recv(65536)
    if not c:
        break
    data += c
assert len(data.split(b"\r\n\r\n", 1)[1]) == 27266
EOF
}
page_ok "/$token/${url#*/$token/}"
page_ok "/$token/"
page_ok "/$token/some/longer/path?x=1"
for run in "/favicon.ico" "/$token/ws?x|Upgrade: websocket" "/$token/|Upgrade: websocket"; do
  IFS='|' read -r path header <<<"$run"
  if [ -n "$header" ]; then
    got=$(python3 "$http" "$port" "$path" "Connection: Upgrade" "$header")
  else
    got=$(python3 "$http" "$port" "$path")
  fi
  [ "$got" = "$nf" ] || fail "404 for $run: $got"
done
# With the token, still only for the page itself: through another name (a name of the attacker's
# that resolves here), or a WebSocket for another site's page, gets 403 and no session.
forbidden='b'\''HTTP/1.1 403 Forbidden\r\n'
got=$(python3 "$http" "$port" "/$token/" "Host: evil.example")
[[ "$got" == "$forbidden"* ]] || fail "Host evil.example: ${got:0:200}"
got=$(python3 "$http" "$port" "/$token/ws" "Connection: Upgrade" "Upgrade: websocket" \
  "Sec-WebSocket-Version: 13" "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==" \
  "Origin: http://evil.example")
[[ "$got" == "$forbidden"* ]] || fail "Origin evil.example: ${got:0:200}"
got=$(python3 "$http" "$port" "/$token/" "Host: localhost:$port")
[[ "$got" == "$head200"* ]] || fail "page through localhost: ${got:0:200}"
# A client run as another user gets nothing, and A says why.
# (Debian's python3 by its path: a python of root's home may not be open to that user.)
got=$(setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$http" "$port" "/$token/")
[ "$got" = "b''" ] || fail "another user's client was answered: ${got:0:100}"
wait_for "$work/a.log" "远程桌面网页：连接属于 uid 65534，不是 uid $(id -u)，没理" 5 ||
  fail "no owner warning: $(grep 远程桌面网页 "$work/a.log")"

# ---- Chromium ----------------------------------------------------------------------------------
url_c=$("$vqs" --dir "$work/c" "$B" desktop --no-open) || fail "vqs desktop through C: $url_c"
url_cam=$("$vqs" --dir "$work/a" "$B" desktop --display camera --no-open) ||
  fail "vqs desktop of B's camera: $url_cam"
node "$here/browser/drive.js" "$url" "$url_c" "$pid_b" "$sound" "$url_cam" >"$work/drive.out" 2>&1
drive_rc=$?
cat "$work/drive.out"
[ $drive_rc = 0 ] || fail "browser checks"
grep -qx "press a" "$work/keys.log" || fail "the key did not reach B: $(cat "$work/keys.log")"
! grep -q "press b" "$work/keys.log" || fail "a view-only page typed on B"
[ "$(grep -c '远程桌面：看 127.0.0.1:40351 的' "$work/a.log")" -ge 2 ] ||
  fail "two tabs, two sessions: $(grep 远程桌面 "$work/a.log")"
grep -q "远程桌面网页：" "$work/c.log" || fail "C did not log the refusal"

wait $pieces
[[ "$(cat "$work/pieces.out")" == "$head200"* ]] ||
  fail "a head in pieces over 4 s: $(head -c 200 "$work/pieces.out")"
wait $stall
[ "$(cat "$work/stall.out")" = "b''" ] || fail "a stalled head was answered: $(cat "$work/stall.out")"
grep -q "远程桌面网页：请求头 5 秒没收全" "$work/a.log" || fail "no stalled-head warning"
wait $silent
[ "$(cat "$work/silent.out")" = "b''" ] || fail "a silent client was answered: $(cat "$work/silent.out")"
[ "$(grep -c "远程桌面网页：请求头 5 秒没收全" "$work/a.log")" -ge 2 ] ||
  fail "no warning for the silent client: $(grep 远程桌面网页 "$work/a.log")"

echo "took $(($(date +%s) - began)) s"
[ $failed = 0 ] && echo "tolva browser viewer: all checks passed"
exit $failed
