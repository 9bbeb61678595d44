#!/usr/bin/env bash
# Audio sessions end to end: daemon A listens to B's microphone (the monitor of B's null sink,
# which plays a 440 Hz tone) and plays it into its own null sink, then talks to B with its own
# tone; each daemon has its own PulseAudio. Then the refusals, the system sound and the name an
# approval prompt gives it.
set -u
tolva="$1"
testdir="$2"
here="$(dirname "$0")"
client="$here/ctl_client.py"
audio="$here/audio_client.py"

for tool in pulseaudio pactl pacat parec sox; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool missing (Debian packages pulseaudio, pulseaudio-utils, sox)"
    exit 77
  fi
done

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL PULSE_SERVER

start_pulse a || { echo "SKIP: PulseAudio did not start"; exit 77; }
start_pulse b || { echo "SKIP: PulseAudio did not start"; exit 77; }
start_directory 31180
PULSE_SERVER="$pulse_a" start a 40350 甲机
PULSE_SERVER="$pulse_b" start b 40351 乙机
PULSE_SERVER="$pulse_a" start c 40352 丙机
B=127.0.0.1:40351

req b '{"op":"settings","set":{"password":"right-horse-7","auth":"password"}}' >/dev/null
[ "$(req a "{\"op\":\"auth\",\"peer\":\"$B\",\"password\":\"right-horse-7\"}")" = \
  '{"ok":true,"why":null}' ] || fail "password proof"

tone() {  # server: plays a 440 Hz tone into that server's null sink for a minute
  sox -q -n -t raw -r 48000 -e signed -b 16 -c 2 - synth 60 sine 440 vol 0.5 |
    PULSE_SERVER="$1" pacat --playback --raw --rate=48000 --channels=2 --format=s16le \
      --device=tolva_null &
  pids+=($!)
  tone_pid=$!
}
record() {  # server seconds file: what that server's null sink plays
  PULSE_SERVER="$1" timeout "$2" parec --device=tolva_null.monitor --raw --rate=48000 \
    --channels=2 --format=s16le >"$3"
}
frequency() {  # file: sox's rough frequency of the recording
  sox -t raw -r 48000 -e signed -b 16 -c 2 "$1" -n remix 1 stat 2>&1 |
    awk '/Rough +frequency/ {print $3}'
}
near_440() { [ -n "$1" ] && [ "$1" -ge 435 ] && [ "$1" -le 445 ]; }

# ---- listen: B's microphone plays on A
tone "$pulse_b"
b_tone=$tone_pid
python3 "$audio" session "$work/a/tolva.sock" "$B" listen 5 >"$work/listen.out" &
listener=$!
sleep 2
record "$pulse_a" 2 "$work/a-sink.raw"
wait "$listener"
got=$(python3 "$audio" rates "$work/listen.out")
[ "$got" = ok ] || fail "listen records: $got: $(cat "$work/listen.out")"
hz=$(frequency "$work/a-sink.raw")
echo "A's speaker: ${hz:-nothing} Hz; $(grep -c packets "$work/listen.out") counter records"
near_440 "$hz" || fail "A's speaker plays ${hz:-nothing} Hz"
wait_for "$work/a.log" "听对方的麦克风结束：$B（[0-9]* 包）\$" 5 ||
  fail "A's end line: $(grep 听对方 "$work/a.log")"
wait_for "$work/b.log" "] 听本机的麦克风" 5 || fail "B's start line"
wait_for "$work/b.log" "] 不听了" 5 || fail "B's end line"
kill "$b_tone"

# ---- talk: A's microphone plays on B
tone "$pulse_a"
python3 "$audio" session "$work/a/tolva.sock" "$B" talk 5 >"$work/talk.out" &
talker=$!
wait_for "$work/b.log" "] 往本机喇叭放声音" 10 || fail "B's speaker line"
sleep 1
record "$pulse_b" 2 "$work/b-sink.raw"
wait "$talker"
hz=$(frequency "$work/b-sink.raw")
echo "B's speaker: ${hz:-nothing} Hz"
near_440 "$hz" || fail "B's speaker plays ${hz:-nothing} Hz"
wait_for "$work/b.log" "] 放完了" 5 || fail "B's end of talk"
wait_for "$work/a.log" "对讲结束：$B（[0-9]* 包）\$" 5 || fail "A's end of talk"

# ---- refusals
got=$(req a "{\"op\":\"audio\",\"peer\":\"$B\",\"mode\":\"Listen\"}")
[ "$got" = '{"ok":false,"why":"不认得 Listen（listen / talk）"}' ] || fail "Listen: $got"
before=$(grep -c '听本机' "$work/b.log")
got=$(req a "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"audio\",\"op\":\"listen\",\"source\":\"MIC\"}}")
[ "$got" = '{"ok":false,"why":"不认得声音来源 MIC（mic / system）"}' ] || fail "MIC: $got"
[ "$(grep -c '听本机' "$work/b.log")" = "$before" ] || fail "MIC opened a source"
got=$(python3 "$client" first "$work/a/tolva.sock" \
  "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"audio\",\"op\":\"listen\",\"source\":\"system\"}}" 1)
[ "$got" = '{"ok":true,"why":"system"}' ] || fail "system: $got"
wait_for "$work/b.log" "] 听本机的声音" 5 || fail "B's system-sound line"

# ---- the approval prompt names the system sound apart
req b '{"op":"settings","set":{"auth":"ask"}}' >/dev/null
python3 "$client" first "$work/b/tolva.sock" '{"op":"events"}' 3 >"$work/events.out" &
wait_for "$work/events.out" hello 5 || fail "no hello"
python3 "$client" req "$work/c/tolva.sock" \
  "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"audio\",\"op\":\"listen\",\"source\":\"system\"}}" \
  >"$work/asked.out" &
wait_for "$work/events.out" '"ev":"ask"' 10 || fail "no ask event: $(cat "$work/events.out")"
grep '"ev":"ask"' "$work/events.out" | grep -q '"what":"audio:listen:system"' ||
  fail "ask event: $(grep '"ev":"ask"' "$work/events.out")"

[ $failed = 0 ] && echo "tolva audio: all checks passed"
exit $failed
