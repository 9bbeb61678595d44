#!/usr/bin/env bash
# The vehicle link end to end: a vehicle daemon against the scripted gateway tolva-testgw in a
# private network namespace: the hello and the first status, a test video track that ffprobe
# reads, the track's ffmpeg gone after video_close, a track whose ffmpeg refuses the size, the
# gamepad relay to a UDP controller with the stale rule, the silence rule with the delay before
# the next session, and a gamepad target whose name lookup hangs while the session goes on.
set -u
tolva="$1"
testdir="$2"
testgw="$3"
here="$(dirname "$0")"
client="$here/ctl_client.py"
joytools="$here/joy_tools.py"

for tool in ffmpeg ffprobe python3; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool missing (Debian packages ffmpeg, python3)"
    exit 77
  fi
done

# A mount namespace of its own: the last part puts a resolver that never answers in place.
export TOLVA_NETNS_MOUNT=1
source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

start_directory 31190

# The gateway reads its script from a pipe the test keeps open.
mkfifo "$work/gw.in"
"$testgw" --dir "$work/gw" --port 40390 <"$work/gw.in" >"$work/gw.out" 2>"$work/gw.err" &
pids+=($!)
exec 7>"$work/gw.in"
gw() { echo "$1" >&7; }
wait_for "$work/gw.out" '"ev":"up"' 10 || fail "gateway not up: $(cat "$work/gw.err")"

python3 "$joytools" controller 127.0.0.1 40395 "$work/ctl.log" &
pids+=($!)

mkdir -p -m 700 "$work/v"
cat >"$work/v/tolva.json" <<EOF
{
  "server": "127.0.0.1:$server_port",
  "server_fp": "$server_fp",
  "port": 40391,
  "link": {"gateway": "127.0.0.1:40390", "tunnels": ["a"], "joy": "127.0.0.1:40395", "video": "test"}
}
EOF
start v 40391 车机

# ---- hello and the first status
wait_for "$work/gw.out" '"svc":"link"' 15 || fail "no hello: $(tail -5 "$work/v.log")"
hello=$(grep -m1 '"svc":"link"' "$work/gw.out")
echo "$hello" | grep -q '"ver":"1.0.28"' || fail "hello version: $hello"
echo "$hello" | grep -q '"video":true' || fail "hello video: $hello"
echo "$hello" | grep -q '"joy":true' || fail "hello joy: $hello"
grep -q "车云链路：连网关 127.0.0.1:40390（名字 车机，隧道 \[\"a\"\]，遥控 127.0.0.1:40395，视频 test）" \
  "$work/v.log" || fail "start line: $(grep 车云链路 "$work/v.log" | head -2)"
wait_for "$work/gw.out" '"t":"status"' 5 || fail "no status"
first=$(grep -m1 '"t":"status"' "$work/gw.out")
echo "$first" | grep -Eq '^\{"t":"status","uptime_s":0,"video_frames":0,"video_bytes":0,"video_dropped":0,"joy_relayed":0,"joy_stale":0,"joy_acks":0,"rtt_ms":[0-9]+,"offset_us":0(,"path":"[a-z]+")?\}$' ||
  fail "first status: $first"

# ---- a test video track
gw '{"t":"video_open","track":"t","w":320,"h":240,"fps":10,"kbps":100}'
wait_for "$work/gw.out" '"ev":"track","track":"t","codec":"h264"' 10 || fail "no track stream"
wait_for "$work/gw.out" '"ev":"frame","track":"t","n":20' 20 || fail "no 20 frames: $(tail -3 "$work/v.log")"
frame1=$(grep -m1 '"ev":"frame","track":"t"' "$work/gw.out")
echo "$frame1" | grep -q '"n":1,' || fail "first frame number: $frame1"
echo "$frame1" | grep -q '"flags":3' || fail "first frame flags: $frame1"
echo "$frame1" | grep -q '"head":"00000001"' || fail "first frame start code: $frame1"
grep '"ev":"frame","track":"t"' "$work/gw.out" | grep -q '"aud":true' && fail "a delimiter was sent"
ffmpeg_pid=$(pgrep -P "$pid_v" -x ffmpeg)
[ -n "$ffmpeg_pid" ] || fail "no ffmpeg child of the vehicle"
gw '{"t":"video_close","track":"t"}'
sleep 1
[ -n "$ffmpeg_pid" ] && kill -0 "$ffmpeg_pid" 2>/dev/null && fail "ffmpeg still runs 1 s after video_close"
probe=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 \
  "$work/gw/t.h264" 2>&1)
[ "$probe" = "h264,320,240" ] || fail "ffprobe: $probe"
grep -q "车云链路：开视频 t 320×240 10 帧/秒 100 kbps" "$work/v.log" || fail "open line"
grep -q "车云链路：关视频 t" "$work/v.log" || fail "close line"

# A size ffmpeg refuses: the stream ends after its header, without a warning.
gw '{"t":"video_open","track":"z","w":0,"h":240,"fps":10,"kbps":100}'
wait_for "$work/gw.out" '"ev":"track_end","track":"z","frames":0' 15 || fail "width 0 track did not end"
grep -q "视频 z 停了" "$work/v.log" && fail "width 0 warned"

# ---- gamepad relay
wait_for "$work/ctl.log" '^up$' 5 || fail "controller not up"
gw '{"t":"joy_open"}'
wait_for "$work/v.log" "车云链路：开始转遥控包到 127.0.0.1:40395" 5 || fail "joy_open line"
sleep 2  # a clock sample from the pongs of the last pings
for i in 1 2 3; do gw "joy 0"; done
wait_for "$work/gw.out" '"ev":"joy_reply","len":29,"sub":2' 5 || fail "no controller reply back"
[ "$(grep -c '^72$' "$work/ctl.log")" = 3 ] || fail "controller packets: $(cat "$work/ctl.log")"
gw "joy 200"
sleep 1.5
grep '"t":"status"' "$work/gw.out" | grep -q '"joy_stale":1' || fail "stale packet not counted"
[ "$(grep -c '^72$' "$work/ctl.log")" = 3 ] || fail "the stale packet reached the controller"
grep '"t":"status"' "$work/gw.out" | grep -Eq '"joy_relayed":[1-3]' || fail "relayed not counted"
grep '"t":"status"' "$work/gw.out" | grep -Eq '"joy_acks":[1-3]' || fail "acks not counted"
gw '{"t":"joy_open"}'
sleep 1
[ "$(grep -c "车云链路：开始转遥控包到" "$work/v.log")" = 2 ] || fail "second joy_open line"
gw "joy 0"
sleep 1
[ "$(grep -c '^72$' "$work/ctl.log")" = 4 ] || fail "one relay after two joy_open: $(cat "$work/ctl.log")"
gw '{"t":"joy_close"}'
wait_for "$work/v.log" "车云链路：停止转遥控包" 5 || fail "joy_close line"

# ---- silence after more than 10 s of talk: the next session follows 500 ms later
clock_of() { awk -F: '{print $1 * 3600 + $2 * 60 + $3}'; }  # HH:MM:SS.fff → seconds
began=$(grep "车云链路：连上网关" "$work/v.log" | tail -1 | cut -c12-26 | clock_of)
now=$(date +%H:%M:%S.%N | clock_of)
sleep "$(awk "BEGIN{d = 7 - ($now - $began); print (d > 0 ? d : 0)}")"
gw silence
wait_for "$work/v.log" "网关 .* 秒没有消息，重连" 8 || fail "no silence rule"
secs=$(grep -o "网关 [0-9.]* 秒没有消息" "$work/v.log" | head -1 | grep -o "[0-9.]*")
awk "BEGIN{exit !($secs >= 4.0 && $secs <= 4.3)}" || fail "silence seconds: $secs"
gw talk
n_up=$(grep -c "车云链路：连上网关" "$work/v.log")
for i in $(seq 30); do
  [ "$(grep -c "车云链路：连上网关" "$work/v.log")" -gt "$n_up" ] && break
  sleep 0.1
done
silent_at=$(grep -m1 "秒没有消息，重连" "$work/v.log" | cut -c12-26 | clock_of)
again_at=$(grep "车云链路：连上网关" "$work/v.log" | tail -1 | cut -c12-26 | clock_of)
awk "BEGIN{d = $again_at - $silent_at; exit !(d >= 0.45 && d < 0.9)}" ||
  fail "next session $(awk "BEGIN{print $again_at - $silent_at}") s after the silence"

kill "$pid_v"

# ---- a vehicle without link.joy asked for the relay
mkdir -p -m 700 "$work/w"
cat >"$work/w/tolva.json" <<EOF
{
  "server": "127.0.0.1:$server_port",
  "server_fp": "$server_fp",
  "port": 40392,
  "link": {"gateway": "127.0.0.1:40390", "video": "foo"}
}
EOF
start w 40392 车二
wait_for "$work/gw.out" '"name":"车二"' 15 || fail "no hello from the second vehicle"
grep '"name":"车二"' "$work/gw.out" | head -1 | grep -q '"video":false,"joy":false' ||
  fail "second hello: $(grep '"name":"车二"' "$work/gw.out" | head -1)"
[ "$(grep -c "车云链路：video 只能是 test / app / none，不认识 foo，不出视频" "$work/w.log")" = 1 ] ||
  fail "video foo warning"
sleep 0.5
gw '{"t":"joy_open"}'
wait_for "$work/w.log" "车云链路：网关要开遥控，但这台车没配遥控目标（link.joy），不开" 5 ||
  fail "joy_open without link.joy"
kill "$pid_w"

# ---- a gateway that never answers the hello: 5 s each, then 0.5, 1, 2, 4 s apart
"$testgw" --dir "$work/gw2" --port 40393 --no-answer </dev/null >"$work/gw2.out" 2>"$work/gw2.err" &
pids+=($!)
mkdir -p -m 700 "$work/x"
cat >"$work/x/tolva.json" <<EOF
{
  "server": "127.0.0.1:$server_port",
  "server_fp": "$server_fp",
  "port": 40394,
  "link": {"gateway": "127.0.0.1:40393"}
}
EOF
start x 40394 车三
for i in $(seq 400); do
  [ "$(grep -c "车云链路：等网关回话超时" "$work/x.log")" -ge 5 ] && break
  sleep 0.1
done
times=$(grep "车云链路：等网关回话超时" "$work/x.log" | head -5 | cut -c12-26 |
  awk -F: '{print $1 * 3600 + $2 * 60 + $3}')
gaps=$(echo "$times" | awk 'NR > 1 {printf "%.1f ", $1 - prev} {prev = $1}')
echo "$gaps" | awk '{exit !(NF == 4 && $1 > 5.3 && $1 < 5.9 && $2 > 5.8 && $2 < 6.4 &&
  $3 > 6.8 && $3 < 7.4 && $4 > 8.8 && $4 < 9.4)}' || fail "no-answer sessions apart: $gaps"
kill "$pid_x"

# ---- with joy, a backup connection through the directory's relay
"$testgw" --dir "$work/gw3" --port 40396 --server "127.0.0.1:$server_port" --server-fp "$server_fp" \
  </dev/null >"$work/gw3.out" 2>"$work/gw3.err" &
pids+=($!)
wait_for "$work/gw3.out" '"ev":"id"' 10 || fail "gateway 3 got no ID: $(tail -3 "$work/gw3.err")"
gw3_id=$(grep -o '"id":"[0-9]*"' "$work/gw3.out" | head -1 | grep -o '[0-9]*')
mkdir -p -m 700 "$work/y"
cat >"$work/y/tolva.json" <<EOF
{
  "server": "127.0.0.1:$server_port",
  "server_fp": "$server_fp",
  "port": 40397,
  "link": {"gateway": "$gw3_id", "joy": "127.0.0.1:40395"}
}
EOF
start y 40397 车四
wait_for "$work/y.log" "\[$gw3_id\] 备用连接（只走中继）连上了" 20 ||
  fail "no backup connection: $(grep -E "车云链路|备用" "$work/y.log" | tail -3)"

# ---- a gamepad target whose name lookup hangs: the session keeps answering the gateway
python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 53))
print("up", flush=True)
while True:
    s.recvfrom(2000); print("query", flush=True)
' >"$work/dns.log" 2>&1 &
pids+=($!)
wait_for "$work/dns.log" '^up$' 5 || fail "the silent resolver did not start: $(cat "$work/dns.log")"
printf 'nameserver 127.0.0.1\noptions timeout:8 attempts:1\n' >"$work/resolv.hang"
mount --bind "$work/resolv.hang" /etc/resolv.conf
mkdir -p -m 700 "$work/h"
cat >"$work/h/tolva.json" <<EOF
{
  "server": "127.0.0.1:$server_port",
  "server_fp": "$server_fp",
  "port": 40398,
  "link": {"gateway": "127.0.0.1:40390", "joy": "joy.hang.test:40395"}
}
EOF
sessions=$(grep -c '"ev":"session"' "$work/gw.out")
start h 40398 车五
wait_for "$work/h.log" "车云链路：连上网关" 15 || fail "vehicle h not linked: $(tail -3 "$work/h.log")"
for i in $(seq 50); do
  [ "$(grep -c '"ev":"session"' "$work/gw.out")" -gt "$sessions" ] && break
  sleep 0.1
done
gw '{"t":"joy_open"}'
wait_for "$work/dns.log" '^query$' 5 || fail "no lookup of the gamepad target"
gw '{"t":"ping","t1":4242}'
wait_for "$work/gw.out" '"t1":4242,' 3 || fail "no pong while the lookup hangs"
grep -q "开遥控失败" "$work/h.log" && fail "the lookup ended before the ping was answered"
wait_for "$work/h.log" "车云链路：开遥控失败：解析不了 joy.hang.test:40395" 20 ||
  fail "no lookup failure: $(grep 车云链路 "$work/h.log" | tail -3)"
grep -q "秒没有消息" "$work/h.log" && fail "the session ended: $(grep 车云链路 "$work/h.log" | tail -3)"
[ "$(grep -c "车云链路：连上网关" "$work/h.log")" = 1 ] || fail "vehicle h linked again"
umount /etc/resolv.conf
kill "$pid_h"

exec 7>&-
[ $failed = 0 ] && echo "tolva link: all checks passed"
exit $failed
