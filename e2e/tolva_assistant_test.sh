#!/usr/bin/env bash
# The voice assistant end to end: daemon A joins a scripted voice gateway (tolva-testvoice),
# reached through daemon B with `fwd`, to B's microphone and speaker (a private PulseAudio with a
# 440 Hz source and a null sink). The opening request, the hello, uplink and speech with their
# pacing, pause, interjecting from A's own PulseAudio (660 Hz), the ways a session ends, and the
# refusals before the reply.
set -u
[ -n "${ASSISTANT_TEST_TRACE:-}" ] && set -x
tolva="$1"
testdir="$2"
testvoice="$3"
here="$(dirname "$0")"
client="$here/ctl_client.py"
ui="$here/assistant_ui.py"

for tool in pulseaudio pactl parec sox; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool missing (Debian packages pulseaudio, pulseaudio-utils, sox)"
    exit 77
  fi
done

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL PULSE_SERVER

TOKEN=tok-5ecret-7731

# A private PulseAudio whose default source is a sine of HZ and whose default sink is a null
# sink; its clients reach it at unix:$work/pulse-NAME/native.
start_pulse() {  # name hz
  local dir="$work/pulse-$1" i
  mkdir -p "$dir/run" "$dir/home"
  chmod 700 "$dir/run"
  XDG_RUNTIME_DIR="$dir/run" PULSE_RUNTIME_PATH="$dir/run" HOME="$dir/home" \
    PULSE_STATE_PATH="$dir/home" DISPLAY= \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --system=no --disable-shm=yes --log-target=file:"$dir/pulse.log" \
    -L "module-native-protocol-unix socket=$dir/native auth-anonymous=1" \
    -L "module-null-sink sink_name=tolva_null" \
    -L "module-sine-source source_name=tolva_sine rate=48000 frequency=$2" &
  pids+=($!)
  eval "pulse_pid_$1=$!"
  for i in $(seq 50); do
    PULSE_SERVER="unix:$dir/native" pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  PULSE_SERVER="unix:$dir/native" pactl set-default-sink tolva_null &&
    PULSE_SERVER="unix:$dir/native" pactl set-default-source tolva_sine ||
    fail "PulseAudio $1 did not start: $(tail -3 "$dir/pulse.log")"
}

# The strongest frequency of 16-bit mono raw audio at RATE, in whole Hz.
dominant() {  # file rate
  sox -t raw -r "$2" -e signed -b 16 -c 1 "$1" -n stat -freq 2>&1 |
    awk 'NF == 2 && $1 + 0 > 0 { if ($2 > m) { m = $2; f = $1 } } END { printf "%d", f }'
}
near() { awk -v a="$1" -v b="$2" -v d="$3" 'BEGIN { exit !(a - b <= d && b - a <= d) }'; }

# Records what B's null sink plays for SECONDS.
record_b() {  # file seconds
  PULSE_SERVER="unix:$work/pulse-b/native" timeout "$2" parec --device=tolva_null.monitor --raw \
    --rate=48000 --channels=1 --format=s16le >"$1" 2>/dev/null
}

start_directory 31190
start_pulse b 440
PULSE_SERVER="unix:$work/pulse-b/native" start b 40381 乙机
# A's sound server is not there yet: no monitors; it starts before the interject.
PULSE_SERVER="unix:$work/pulse-a/native" start a 40380 甲机
B=127.0.0.1:40381

req b '{"op":"settings","set":{"password":"right-horse-7","auth":"password","features":{"fwd":true}}}' >/dev/null
[ "$(req a "{\"op\":\"auth\",\"peer\":\"$B\",\"password\":\"right-horse-7\"}")" = '{"ok":true,"why":null}' ] ||
  fail "password proof to B"
for i in $(seq 50); do
  A_ID=$(req a '{"op":"status"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["server"].get("id") or "")')
  [ -n "$A_ID" ] && break
  sleep 0.2
done
[ -n "$A_ID" ] || fail "A has no ID"

set_assistant() {  # json members besides via
  req a "{\"op\":\"settings\",\"set\":{\"assistant\":{\"via\":\"$B\",$1}}}" >/dev/null
}
set_assistant "\"token\":\"$TOKEN\""

mkdir -p "$work/gw"
mkfifo "$work/gw.ctl"
"$testvoice" --dir "$work/gw" --token "$TOKEN" --control "$work/gw.ctl" >"$work/gw.out" 2>&1 &
pids+=($!)
wait_for "$work/gw.out" listening 5 || fail "gateway did not start: $(cat "$work/gw.out")"
exec 7<>"$work/gw.ctl"
gw() { echo "$1" >&7; }

# A user interface session: its events go to $work/ev-N, its commands through $work/cmd-N.
open_session() {  # n
  mkfifo "$work/cmd-$1"
  python3 "$ui" session "$work/a/tolva.sock" "$B" "$work/ev-$1" "$work/cmd-$1" &
  pids+=($!)
  eval "exec $((8 + $1))<>\"$work/cmd-$1\""
}
cmd() { echo "$2" >&$((8 + $1)); }

# ---- the first session: headers, hello, uplink
open_session 1
wait_for "$work/ev-1" '{"ok":true}' 30 || fail "no reply: $(cat "$work/ev-1"; tail -5 "$work/a.log")"
wait_for "$work/gw/messages.jsonl" '"state\\":\\"start' 10 || fail "no listen start at the gateway"
python3 - "$work/gw/head-1.txt" "$work/gw/messages.jsonl" "$B" "$A_ID" "$TOKEN" <<'EOF' || fail "request or hello"
import json, sys
head, messages, b, a_id, token = sys.argv[1:]
lines = [l for l in open(head, encoding="utf-8", newline="").read().split("\r\n") if l]
assert lines[0] == "GET /xiaozhi/v1/ HTTP/1.1", lines[0]
names = [l.split(":", 1)[0] for l in lines[1:]]
assert names == ["Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version",
                 "Authorization", "Protocol-Version", "Device-Id", "Client-Id"], names
assert lines[1] == "Host: 127.0.0.1:20100", lines[1]
want = ["Authorization: Bearer " + token, "Protocol-Version: 1", "Device-Id: tolva:" + b,
        "Client-Id: tolva-" + a_id]
assert lines[-4:] == want, lines[-4:]
texts = [m["text"] for m in map(json.loads, open(messages, encoding="utf-8")) if "text" in m]
assert texts[0] == ('{"audio_params":{"channels":1,"format":"pcm16","frame_duration":60,'
                    '"sample_rate":16000},"transport":"websocket","type":"hello","version":1}'), texts[0]
assert texts[1] == '{"mode":"realtime","session_id":"s1","state":"start","type":"listen"}', texts[1]
EOF
for i in $(seq 100); do
  [ "$(grep -c '"binary"' "$work/gw/messages.jsonl")" -ge 20 ] && break
  sleep 0.1
done
sizes=$(grep '"binary"' "$work/gw/messages.jsonl" | python3 -c 'import json,sys; print(sorted({json.loads(l)["binary"] for l in sys.stdin}))')
[ "$sizes" = "[1920]" ] || fail "uplink message sizes: $sizes"
hz=$(dominant "$work/gw/uplink-1.raw" 16000)
near "$hz" 440 5 || fail "uplink at $hz Hz, not 440"
grep -q "语音助手：$B 的麦克风、喇叭接上了网关（会话 s1）" "$work/a.log" || fail "connected line"

# ---- speech: 1 s of 1 kHz, paced to B's speaker
record_b "$work/b-tone.raw" 4 &
rec=$!
sleep 0.5
gw "tone 1000 1000"
wait $rec
python3 - "$work/ev-1" <<'EOF' || fail "speech pacing: $(grep stats "$work/ev-1" | tail -6)"
import json, sys
stats = [json.loads(l.split(" ", 1)[1]) for l in open(sys.argv[1], encoding="utf-8") if '"stats"' in l]
downs = [s["down"] for s in stats]
# The tone is the only speech: from the last count before it moves, 50 packets of 20 ms, one
# per tick at most, so at least 0.9 s; the queue holds it meanwhile and is empty after.
first = next(i for i in range(1, len(downs)) if downs[i] > downs[i - 1])
d0 = downs[first - 1]
assert downs[-1] - d0 == 50, downs
steps = [b - a for a, b in zip(downs, downs[1:])]
assert max(steps) <= 51, steps
assert stats[-1]["queued_ms"] == 0, stats[-1]
EOF
hz=$(dominant "$work/b-tone.raw" 48000)
near "$hz" 1000 10 || fail "B's speaker played $hz Hz, not 1000"

# ---- pause
cmd 1 '{"cmd":"pause","on":true}'
wait_for "$work/ev-1" '{"ev":"state","interject":false,"monitor":true,"paused":true,"speaking":false}' 5 ||
  fail "pause state: $(tail -3 "$work/ev-1")"
wait_for "$work/gw/messages.jsonl" '"state\\":\\"stop' 5 || fail "no listen stop at the gateway"

# ---- interject from A's own microphone
start_pulse a 660
cmd 1 '{"cmd":"pause","on":false}'
cmd 1 '{"cmd":"interject","on":true}'
wait_for "$work/ev-1" '"interject":true' 10 || fail "interject: $(tail -3 "$work/ev-1")"
sleep 0.5
offset=$(stat -c %s "$work/gw/uplink-1.raw")
record_b "$work/b-interject.raw" 2
tail -c +$((offset + 1)) "$work/gw/uplink-1.raw" >"$work/uplink-interject.raw"
hz=$(dominant "$work/uplink-interject.raw" 16000)
near "$hz" 660 5 || fail "uplink while interjecting at $hz Hz, not 660"
hz=$(dominant "$work/b-interject.raw" 48000)
near "$hz" 660 10 || fail "B's speaker played $hz Hz while A interjected, not 660"

# ---- the gateway closes
gw "close 1000 bye"
wait_for "$work/ev-1" '{"ev":"closed","why":"语音网关关了连接（1000 bye）"}' 5 ||
  fail "closed by the gateway: $(tail -3 "$work/ev-1")"
wait_for "$work/ev-1" ' end$' 5 || fail "connection left open after the closed event"
grep -q "语音助手断了：$B：语音网关关了连接（1000 bye）" "$work/a.log" || fail "warning line"

# ---- the user interface goes away
open_session 2
wait_for "$work/ev-2" '{"ok":true}' 30 || fail "second session: $(cat "$work/ev-2")"
cmd 2 quit
# The closing line follows the gateway's close handshake, which a loaded machine makes slowly.
wait_for "$work/a.log" "语音助手关了：$B" 30 || fail "no closing line"
grep -q closed "$work/ev-2" && fail "an event after the user interface left"

# ---- refusals and gateway variants, one gateway each
variant_gateway() {  # port args...
  local port=$1
  shift
  mkdir -p "$work/gw-$port"
  "$testvoice" --dir "$work/gw-$port" --token "$TOKEN" --port "$port" "$@" >"$work/gw-$port.out" 2>&1 &
  pids+=($!)
  wait_for "$work/gw-$port.out" listening 5 || fail "gateway $port did not start"
}
first() { timeout 40 python3 "$ui" first "$work/a/tolva.sock" "$B"; }

set_assistant "\"token\":\"wrong\""
got=$(first)
[ "$got" = '{"ok":false,"why":"语音网关的令牌不对"}' ] || fail "401: $got"

variant_gateway 20101 --hello status:403
set_assistant "\"token\":\"$TOKEN\",\"port\":20101"
got=$(first)
case "$got" in '{"ok":false,"why":"跟语音网关握手：'*) ;; *) fail "403: $got" ;; esac

variant_gateway 20102 --prelude
set_assistant "\"token\":\"$TOKEN\",\"port\":20102"
got=$(first)
[ "$got" = '{"ok":true}' ] || fail "binary, ping and text before the hello: $got"

variant_gateway 20104 --hello nosid
set_assistant "\"token\":\"$TOKEN\",\"port\":20104"
got=$(first)
[ "$got" = '{"ok":true}' ] || fail "hello without session_id: $got"
wait_for "$work/gw-20104/messages.jsonl" 'session_id\\":\\"\\",\\"state\\":\\"start' 5 ||
  fail "listen without a session ID: $(cat "$work/gw-20104/messages.jsonl")"

variant_gateway 20105 --hello error:x
set_assistant "\"token\":\"$TOKEN\",\"port\":20105"
got=$(first)
[ "$got" = '{"ok":false,"why":"语音网关：x"}' ] || fail "error before hello: $got"

variant_gateway 20103 --hello never
set_assistant "\"token\":\"$TOKEN\",\"port\":20103"
got=$(first)
[ "$got" = '{"ok":false,"why":"语音网关 15 秒没回 hello"}' ] || fail "no hello: $got"

# B answers `fwd` with its own refusal when nothing listens on the gateway's port.
set_assistant "\"token\":\"$TOKEN\",\"port\":20199"
got=$(first)
case "$got" in "{\"ok\":false,\"why\":\"连不上语音网关（节点 $B）：127.0.0.1:20199 "*) ;; *) fail "fwd refused: $got" ;; esac
set_assistant "\"token\":\"$TOKEN\""

# ---- B's sound server stops under a session
open_session 3
wait_for "$work/ev-3" '{"ok":true}' 30 || fail "third session: $(cat "$work/ev-3")"
kill "$pulse_pid_b"
wait_for "$work/ev-3" "{\"ev\":\"closed\",\"why\":\"$B 的麦克风停了\"}" 15 ||
  fail "B's microphone stopped: $(tail -3 "$work/ev-3")"

# B without its sound server refuses to listen.
heads=$(ls "$work/gw" | grep -c '^head-')
got=$(first)
case "$got" in '{"ok":false,"why":"听不了对方的麦克风：'*) ;; *) fail "listen refused: $got" ;; esac
[ "$(ls "$work/gw" | grep -c '^head-')" = "$heads" ] || fail "the gateway was tried after the refusal"

grep -qF "$TOKEN" "$work/a.log" "$work/b.log" && fail "the token is in a log"

[ $failed = 0 ] && echo "tolva assistant: all checks passed"
# For a look after a failure: ASSISTANT_TEST_LOGS=dir keeps the logs there.
[ -n "${ASSISTANT_TEST_LOGS:-}" ] && cp -r "$work"/*.log "$work"/ev-* "$work/gw" "${ASSISTANT_TEST_LOGS}/"
exit $failed
