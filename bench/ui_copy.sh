#!/usr/bin/env bash
# The files tab's copy (the app's copy job, bench/ui_copy) beside `vqs cp`, both ways, between
# two daemons over loopback in one run, inside a private network namespace: each way alternates
# the two a few times with the same file and keeps each one's best, then prints both and the
# ratio. Every copy is checked byte for byte (sha256) against the source.
# Usage: bench/ui_copy.sh BUILD_DIR [MiB] [ROUNDS]   (512 MiB, 3 rounds unless given)
set -u
build="$(cd "$1" && pwd)"
mib="${2:-512}"
rounds="${3:-3}"
tolva="$build/bin/tolva"
vqs="$build/bin/vqs"
testdir="$build/bin/tolva-testdir"
ui_copy="$build/bench/ui_copy"
client="$(cd "$(dirname "$0")/../e2e" && pwd)/ctl_client.py"
source "$(dirname "$0")/../e2e/netns_prelude.sh"
source "$(dirname "$0")/bench_lib.sh"
bench_work "$mib"
[ -x "$ui_copy" ] || { echo "no $ui_copy: build the ui_copy target"; exit 1; }

bench_directory 31160
for d in a:40330 b:40331; do
  name=${d%%:*}
  mkdir -m 700 "$work/$name"
  printf '{"server":"127.0.0.1:31160","server_fp":"%s","port":%s}\n' "$fp" "${d##*:}" \
    >"$work/$name/tolva.json"
  "$tolva" --dir "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q "tolva 起来了" "$work/$name.log" && break; sleep 0.1; done
done
B=127.0.0.1:40331
python3 "$client" req "$work/b/tolva.sock" \
  '{"op":"settings","set":{"password":"bench-pass-1","auth":"password"}}' >/dev/null
VQS_PASSWORD=bench-pass-1 "$vqs" --dir "$work/a" "$B" auth 2>/dev/null || {
  echo "could not authenticate A to B"
  exit 1
}

file="$work/data.bin"
head -c $((mib << 20)) /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
sum=$(sha256sum <"$file")
mkdir "$work/to"

now() { date +%s.%N; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }
best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a ? b : a) }'; }
check() {  # copy: byte for byte the source, then removed
  [ "$(sha256sum <"$1")" = "$sum" ] || { echo "  $1 differs from the source"; exit 1; }
  rm -f "$1"
}
# One copy: its rate in MB/s. way: up or down; how: vqs or ui.
copy_once() {  # way how
  local t0 secs
  sync
  t0=$(now)
  if [ "$2" = vqs ]; then
    if [ "$1" = up ]; then
      "$vqs" --dir "$work/a" "$B" cp "$file" ":$work/to" 2>"$work/err" || { cat "$work/err"; exit 1; }
    else
      "$vqs" --dir "$work/a" "$B" cp ":$file" "$work/to" 2>"$work/err" || { cat "$work/err"; exit 1; }
    fi
  else
    # The job's own time (from its start to its end, the library loaded before, as the
    # application has it) in $work/job; the program's start, which the application pays once,
    # is timed from outside too.
    TOLVA_FFI_LIB="$build/bin/libtolva_ffi.so" QT_QPA_PLATFORM=offscreen \
      "$ui_copy" "$work/a" "$B" "$1" "$file" "$work/to" >"$work/job" 2>"$work/err" ||
      { cat "$work/err"; exit 1; }
  fi
  secs=$(awk -v a="$t0" -v b="$(now)" 'BEGIN { print b - a }')
  check "$work/to/data.bin"
  if [ "$2" = ui ]; then
    echo "$(rate "$(cat "$work/job")") $(rate "$secs")"
  else
    rate "$secs"
  fi
}

declare -A mbs=([up_vqs]=0 [up_ui]=0 [up_app]=0 [down_vqs]=0 [down_ui]=0 [down_app]=0)
for way in up down; do
  for _ in $(seq "$rounds"); do
    r=$(copy_once "$way" vqs) || { echo "$r"; exit 1; }
    mbs[${way}_vqs]=$(best "${mbs[${way}_vqs]}" "$r")
    r=$(copy_once "$way" ui) || { echo "$r"; exit 1; }
    mbs[${way}_ui]=$(best "${mbs[${way}_ui]}" "${r% *}")
    mbs[${way}_app]=$(best "${mbs[${way}_app]}" "${r#* }")
  done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "files tab copy beside vqs cp, $mib MiB over loopback, best of $rounds (MB = 10^6 bytes):"
for way in up down; do
  label="upload:  "
  [ $way = down ] && label="download:"
  printf '  %s files tab %8s MB/s   vqs cp %8s MB/s   ratio %s (goal >= 0.95)\n' "$label" \
    "${mbs[${way}_ui]}" "${mbs[${way}_vqs]}" "$(ratio "${mbs[${way}_ui]}" "${mbs[${way}_vqs]}")"
  printf '            with the program start of bench/ui_copy: %8s MB/s   ratio %s\n' \
    "${mbs[${way}_app]}" "$(ratio "${mbs[${way}_app]}" "${mbs[${way}_vqs]}")"
done
echo "  (vqs cp is timed as a process, its start included; the files tab by its job)"
