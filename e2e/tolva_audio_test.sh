#!/usr/bin/env bash
# Audio sessions end to end: daemon A listens to B's microphone (the monitor of B's null sink,
# which plays a 440 Hz tone) and plays it into its own null sink, and a raw listen stream
# carries every packet; then A talks to B with its own tone; each daemon has its own PulseAudio.
# Then the refusals, the system sound and the name an approval prompt gives it.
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

# What each null sink plays, recorded from before the first session on: an idle null sink
# renders two seconds at a time and a stream that joins it hears nothing until that block is
# done, but a short-latency recorder keeps it rendering in 10 ms steps once it has heard sound.
monitor() {  # server file
  PULSE_SERVER="$1" parec --device=tolva_null.monitor --raw --rate=48000 --channels=2 \
    --format=s16le --latency-msec=10 >"$2" &
  pids+=($!)
}
monitor "$pulse_a" "$work/a-sink.raw"
monitor "$pulse_b" "$work/b-sink.raw"
for side in a b; do
  for i in $(seq 100); do
    [ -s "$work/$side-sink.raw" ] && break
    sleep 0.1
  done
  [ -s "$work/$side-sink.raw" ] || { fail "PulseAudio $side records nothing"; exit 1; }
done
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
wait_packets() {  # session-output packets seconds: true once a counter record counts that many
  local i
  for i in $(seq $(($3 * 10))); do
    python3 "$audio" heard "$1" "$2" && return 0
    sleep 0.1
  done
  return 1
}
# The frequency a null sink played while a session's counter went from 100 to 200 packets.
played_hz() {  # recording session-output
  local from to
  wait_packets "$2" 100 30 || { echo "no sound"; return; }
  from=$(stat -c %s "$1")
  wait_packets "$2" 200 30 || { echo "no sound"; return; }
  to=$(stat -c %s "$1")
  python3 "$audio" hz "$1" "$from" "$to"
}
near_440() { [ "$1" -ge 435 ] 2>/dev/null && [ "$1" -le 445 ]; }

# ---- listen: B's microphone plays on A
tone "$pulse_b"
b_tone=$tone_pid
python3 "$audio" session "$work/a/tolva.sock" "$B" listen 8 >"$work/listen.out" &
listener=$!
hz=$(played_hz "$work/a-sink.raw" "$work/listen.out")
wait "$listener"
got=$(python3 "$audio" rates "$work/listen.out")
[ "$got" = ok ] || fail "listen records: $got: $(cat "$work/listen.out")"
echo "A's speaker: $hz Hz; $(grep -c packets "$work/listen.out") counter records"
near_440 "$hz" || fail "A's speaker plays $hz Hz"
wait_for "$work/a.log" "听对方的麦克风结束：$B（[0-9]* 包）\$" 5 ||
  fail "A's end line: $(grep 听对方 "$work/a.log")"
wait_for "$work/b.log" "] 听本机的麦克风" 5 || fail "B's start line"
wait_for "$work/b.log" "] 不听了" 5 || fail "B's end line"
# Every packet B's microphone made reaches A: the sequence numbers of 250 have no gap.
got=$(python3 "$audio" gaps "$work/a/tolva.sock" "$B" 250)
echo "raw listen: $got"
[ "$got" = "packets 250 gaps 0" ] || fail "raw listen: $got"
kill "$b_tone"

# ---- talk: A's microphone plays on B
tone "$pulse_a"
python3 "$audio" session "$work/a/tolva.sock" "$B" talk 8 >"$work/talk.out" &
talker=$!
wait_for "$work/b.log" "] 往本机喇叭放声音" 10 || fail "B's speaker line"
hz=$(played_hz "$work/b-sink.raw" "$work/talk.out")
wait "$talker"
echo "B's speaker: $hz Hz"
near_440 "$hz" || fail "B's speaker plays $hz Hz"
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
