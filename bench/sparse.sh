#!/usr/bin/env bash
# A sparse file through `vqs cp` both ways between two daemons: a 2 GiB file holding 1 MiB of data
# in two places, with the time of each copy and the space (du) the copy takes beside the source's,
# and `cp --sparse=auto` of the same file on this machine as the reference. Inside a private
# network namespace; the files are on the disk of mktemp -d.
# Usage: bench/sparse.sh BUILD_DIR [GiB]   (2 unless given)
set -u
build="$(cd "$1" && pwd)"
gib="${2:-2}"
tolva="$build/bin/tolva"
vqs="$build/bin/vqs"
testdir="$build/bin/tolva-testdir"
client="$(cd "$(dirname "$0")/../e2e" && pwd)/ctl_client.py"
source "$(dirname "$0")/../e2e/netns_prelude.sh"
source "$(dirname "$0")/bench_lib.sh"
bench_work

bench_directory 31150
for d in a:40320 b:40321; do
  name=${d%%:*}
  mkdir -m 700 "$work/$name"
  printf '{"server":"127.0.0.1:31150","server_fp":"%s","port":%s}\n' "$fp" "${d##*:}" \
    >"$work/$name/tolva.json"
  "$tolva" --dir "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q "tolva 起来了" "$work/$name.log" && break; sleep 0.1; done
done
B=127.0.0.1:40321
python3 "$client" req "$work/b/tolva.sock" \
  '{"op":"settings","set":{"password":"bench-pass-1","auth":"password"}}' >/dev/null
VQS_PASSWORD=bench-pass-1 "$vqs" --dir "$work/a" "$B" auth 2>/dev/null || {
  echo "could not authenticate A to B"
  exit 1
}

file="$work/sparse.bin"
head -c $((512 << 10)) /dev/urandom | dd of="$file" bs=1M conv=notrunc status=none
head -c $((512 << 10)) /dev/urandom |
  dd of="$file" bs=1M seek=$((gib * 512)) conv=notrunc status=none
truncate -s "${gib}G" "$file"
sync

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
du_kb() { du -k "$1" | cut -f1; }
line() {  # what seconds copy
  local same=same
  cmp -s "$file" "$3" || same="DIFFERS"
  [ "$(stat -c %s "$3")" = "$(stat -c %s "$file")" ] || same="$same, size $(stat -c %s "$3")"
  printf '%-24s %8s s   du %10s KB (source %s KB)   %s\n' "$1" "$2" "$(du_kb "$3")" \
    "$(du_kb "$file")" "$same"
  rm -f "$3"
  sync
}

mkdir "$work/in" "$work/down" "$work/local"
t0=$(now)
"$vqs" --dir "$work/a" "$B" cp "$file" ":$work/in" 2>"$work/up.err" || { cat "$work/up.err"; exit 1; }
line "vqs cp upload" "$(elapsed "$t0" "$(now)")" "$work/in/sparse.bin"
t0=$(now)
"$vqs" --dir "$work/a" "$B" cp ":$file" "$work/down" 2>"$work/down.err" ||
  { cat "$work/down.err"; exit 1; }
line "vqs cp download" "$(elapsed "$t0" "$(now)")" "$work/down/sparse.bin"
t0=$(now)
cp --sparse=auto "$file" "$work/local/sparse.bin"
line "cp --sparse=auto" "$(elapsed "$t0" "$(now)")" "$work/local/sparse.bin"
