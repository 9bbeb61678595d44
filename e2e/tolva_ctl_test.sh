#!/usr/bin/env bash
# The daemon's control socket inside a private network namespace: single requests and their
# exact answers, the refused oversize frame, another user locked out, 200 clients at once, and
# the client's error when no daemon runs.
set -u
tolva="$1"
testdir="$2"
client="$(dirname "$0")/ctl_client.py"

source "$(dirname "$0")/netns_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 COMPUTERNAME=测试机 NO_COLOR=1
export TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

"$testdir" --dir "$work/srv" --port 31150 >"$work/srv.out" 2>"$work/srv.err" &
pids+=($!)
wait_for "$work/srv.out" . 5 || fail "directory did not start: $(cat "$work/srv.err")"
server_fp=$(head -1 "$work/srv.out")

D="$work/d"
mkdir -m 700 "$D"
printf '{\n  "server": "127.0.0.1:31150",\n  "server_fp": "%s",\n  "port": 40310\n}\n' \
  "$server_fp" >"$D/tolva.json"
sock="$D/tolva.sock"
"$tolva" --dir "$D" >"$work/d.log" 2>&1 &
pid=$!
pids+=($pid)
wait_for "$work/d.log" "tolva 起来了，本机命令走 $sock\$" 10 ||
  fail "daemon not up: $(cat "$work/d.log")"
[ "$(stat -c %a "$sock")" = 600 ] || fail "socket mode $(stat -c %a "$sock")"

req() { python3 "$client" req "$sock" "$1"; }
expect() {  # request, wanted answer
  local got
  got=$(req "$1")
  [ "$got" = "$2" ] || fail "$1: got $got, want $2"
}

status=$(req '{"op":"status"}')
python3 - "$status" <<'PY' || fail "status: $status"
import json, sys
s = json.loads(sys.argv[1])
assert s["app_version"] == "1.0.28" and s["src_rev"] == "ed07e3a", s
assert len(s["otp"]) == 6, s
# This tolva.json switches no way of admission on.
assert s["auth_mode"] == "allow" and s["password_set"] is False, s
assert s["accept_click"] is False and s["accept_otp"] is False and s["accept_password"] is False, s
PY
[ "$(python3 "$client" first "$sock" '{"op":"events"}' 1)" = '{"ev":"hello"}' ] || fail "events hello"
# With an interface subscribed, a link goes to it as an event.
python3 "$client" first "$sock" '{"op":"events"}' 2 >"$work/events.out" &
events_pid=$!
wait_for "$work/events.out" hello 5 || fail "no hello"
expect '{"op":"link","token":"t","url":"tolva://x?y"}' '{"ok":true,"ui":true}'
wait "$events_pid"
grep -q '^{"ev":"link","token":"t","url":"tolva://x?y"}$' "$work/events.out" ||
  fail "link event: $(cat "$work/events.out")"
wait_for "$work/d.log" "tolva:// 链接转给开着的界面：tolva://x$" 5 || fail "link log line"
expect '{"op":"update_check"}' '{"ok":true}'
expect '{"op":"serials"}' '[]'
expect '{"op":"restart"}' '{"ok":false,"why":"这个后台不是系统服务，重启不了（重启 tolva 后生效）"}'
expect '{"op":"log_tail","lines":5}' '{"ok":false,"why":"这个后台的日志没写在文件里"}'
expect '{"op":"unforward","listen":"127.0.0.1:9999"}' '{"ok":false,"why":"本机 127.0.0.1:9999 上没有转发"}'
expect '{"op":"unserial","local":"/tmp/x"}' '{"ok":false,"why":"本机 /tmp/x 上没有串口转发"}'
expect '{"op":"serial","peer":"nobody","port":"COM3","baud":9600,"local":"/tmp/y"}' \
  '{"ok":false,"why":"这个 Linux 版的 tolva 不转串口（没有串口服务）"}'
expect '{"op":"chat","peer":"123","text":"hi"}' '{"ok":false,"why":"123 现在没在看本机的桌面"}'
expect '{"op":"known"}' '{"known":{},"ok":true}'
expect '{"op":"vpn","peer":"p","up":false,"routes":[]}' '{"ok":false,"why":"跟 p 没有开内网穿透"}'
expect '{"op":"vpn","peer":"p","up":true,"routes":[],"exit":false,"bypass":["10.0.0.0/8"]}' \
  '{"ok":false,"why":"例外网段只在经对方上网时用"}'
expect '{"op":"open","peer":"local","req":{"svc":"ping"}}' \
  '{"ok":false,"why":"本机（local）只能开自己的摄像头：Req::Desktop，display 是 camera…"}'
# A second daemon as the peer: it answers the ping request (with its refusal until its services
# are served).
E="$work/e"
mkdir -m 700 "$E"
printf '{\n  "server": "127.0.0.1:31150",\n  "server_fp": "%s",\n  "port": 40311\n}\n' \
  "$server_fp" >"$E/tolva.json"
"$tolva" --dir "$E" >"$work/e.log" 2>&1 &
pids+=($!)
wait_for "$work/e.log" "tolva 起来了" 10 || fail "second daemon not up: $(cat "$work/e.log")"
ping=$(req '{"op":"ping","peer":"127.0.0.1:40311"}')
case "$ping" in *'"ok":true'*'"rtt_ms":'*) ;; *) fail "ping: $ping" ;; esac
# E sets a fixed password; D proves it through the control request auth: a wrong one is refused,
# the right one is accepted and remembered.
esock="$E/tolva.sock"
set_pw=$(python3 "$client" req "$esock" '{"op":"settings","set":{"password":"hunter2-horse","auth":"password"}}')
case "$set_pw" in *'"ok":true'*'"password_set":true'*) ;; *) fail "settings password: $set_pw" ;; esac
bad=$(req '{"op":"auth","peer":"127.0.0.1:40311","password":"wrong-password"}')
case "$bad" in *'"ok":false'*'密码不对'*) ;; *) fail "wrong password: $bad" ;; esac
expect '{"op":"auth","peer":"127.0.0.1:40311","password":"hunter2-horse"}' '{"ok":true,"why":null}'
probe=$(req '{"op":"probe","peer":"127.0.0.1:40311"}')
case "$probe" in *'"online":true'*'"os":"linux"'*) ;; *) fail "probe: $probe" ;; esac
log=$(req '{"op":"conn_log","limit":0}')
case "$log" in *'"ok":true'*) ;; *) fail "conn_log: $log" ;; esac
[ "$(python3 "$client" oversize "$sock")" = closed ] || fail "65537-byte frame was answered"
wait_for "$work/d.log" "本机命令：消息太大：65537 字节" 5 || fail "no oversize warning"
# A client that closes without a request leaves no line.
python3 -c "import socket; s=socket.socket(socket.AF_UNIX); s.connect('$sock'); s.close()"

[ "$(python3 "$client" parallel "$sock" 200)" = 200 ] || fail "200 parallel clients"

# Another user cannot reach a per-user daemon; the daemon goes on.
if id nobody >/dev/null 2>&1; then
  chmod 711 "$work"
  err=$(setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 "$client" req "$sock" \
    '{"op":"status"}' 2>&1)
  case "$err" in *PermissionError*) ;; *) fail "other user: $err" ;; esac
fi
expect '{"op":"serials"}' '[]'

kill -INT "$pid"
wait "$pid"
# A socket file left behind by a dead daemon is replaced at the next start.
[ -S "$sock" ] || fail "socket file vanished"
"$tolva" --dir "$D" >"$work/d2.log" 2>&1 &
pid=$!
pids+=($pid)
wait_for "$work/d2.log" "tolva 起来了" 10 || fail "restart over a stale socket: $(cat "$work/d2.log")"
kill -INT "$pid"
wait "$pid"
# A second daemon for a directory whose daemon answers is refused (on any UDP port).
G="$work/g"
mkdir -m 700 "$G"
printf '{\n  "server": "127.0.0.1:31150",\n  "server_fp": "%s"\n}\n' "$server_fp" >"$G/tolva.json"
"$tolva" --dir "$G" >"$work/g.log" 2>&1 &
pid=$!
pids+=($pid)
wait_for "$work/g.log" "tolva 起来了" 10 || fail "daemon G not up: $(cat "$work/g.log")"
timeout 20 "$tolva" --dir "$G" >"$work/g2.log" 2>&1
rc=$?
[ $rc = 1 ] || fail "second daemon exit $rc"
grep -q "^Error: 本机命令口 " "$work/g2.log" && grep -q "Address already in use" "$work/g2.log" || fail "second daemon: $(cat "$work/g2.log")"
[ "$(python3 "$client" req "$G/tolva.sock" '{"op":"serials"}')" = "[]" ] || fail "first daemon lost its socket"
kill -INT "$pid"
wait "$pid"

[ $failed = 0 ] && echo "tolva control: all checks passed"
exit $failed
