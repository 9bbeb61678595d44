#!/usr/bin/env bash
# Reading through a mounted peer folder: a file copied out of the FUSE mount of B's directory,
# beside `vqs cp` of the same file from B and `cat` of it on B itself, in the same run, inside
# private mount and network namespaces (nothing leaves the machine). Needs root and /dev/fuse.
# Usage: bench/mount.sh BUILD_DIR [MiB]   (512 MiB unless given)
set -u
build="$(cd "$1" && pwd)"
mib="${2:-512}"
tolva="$build/bin/tolva"
vqs="$build/bin/vqs"
testdir="$build/bin/tolva-testdir"
client="$(cd "$(dirname "$0")/../e2e" && pwd)/ctl_client.py"
if [ ! -c /dev/fuse ] || [ "$(id -u)" != 0 ]; then
  echo "mount bench skipped: needs root and /dev/fuse"
  exit 0
fi
export TOLVA_NETNS_MOUNT=1
source "$(dirname "$0")/../e2e/netns_prelude.sh"
source "$(dirname "$0")/bench_lib.sh"
bench_work "$mib"
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; umount -l "$work/mnt" 2>/dev/null; rm -rf "$work"' EXIT

bench_directory 31160
mkdir -p "$work/export"
for d in a:40360 b:40361; do
  name=${d%%:*}
  mkdir -m 700 "$work/$name"
  printf '{"server":"127.0.0.1:31160","server_fp":"%s","port":%s,"exports":[{"path":"%s"}]}\n' \
    "$fp" "${d##*:}" "$work/export" >"$work/$name/tolva.json"
  "$tolva" --dir "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q "tolva 起来了" "$work/$name.log" && break; sleep 0.1; done
done
B=127.0.0.1:40361
python3 "$client" req "$work/b/tolva.sock" \
  '{"op":"settings","set":{"password":"bench-pass-1","auth":"password"}}' >/dev/null
VQS_PASSWORD=bench-pass-1 "$vqs" --dir "$work/a" "$B" auth 2>/dev/null || {
  echo "could not authenticate A to B"
  exit 1
}
file="$work/export/data.bin"
head -c $((mib << 20)) /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
"$vqs" --dir "$work/a" "$B" mount ":$work/export" "$work/mnt" >/dev/null 2>"$work/mount.err" || {
  echo "mount failed: $(cat "$work/mount.err")"
  exit 1
}

now() { date +%s.%N; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }
timed() {  # command...: seconds
  sync
  local t0 t1
  t0=$(now)
  "$@" || return 1
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }'
}
fail_run() {
  echo "$1 failed"
  exit 1
}

s_mount=$(timed cp "$work/mnt/data.bin" "$work/out-mount") || fail_run "cp out of the mount"
cmp -s "$file" "$work/out-mount" || echo "  (warning: the copy out of the mount differs)"
rm -f "$work/out-mount"
s_vqs=$(timed "$vqs" --dir "$work/a" "$B" cp ":$file" "$work/out-vqs" 2>"$work/vqs.err") || fail_run "vqs cp"
rm -f "$work/out-vqs"
s_cat=$(timed sh -c "cat '$file' >'$work/out-cat'") || fail_run "cat on B"
rm -f "$work/out-cat"
"$vqs" --dir "$work/a" umount "$work/mnt" >/dev/null 2>&1

m=$(rate "$s_mount")
v=$(rate "$s_vqs")
c=$(rate "$s_cat")
echo "reading a $mib MiB file of B (MB = 10^6 bytes):"
printf '  cp out of the mount:  %8s MB/s\n' "$m"
printf '  vqs cp from B:        %8s MB/s   (mount / vqs cp: %s)\n' "$v" \
  "$(awk -v a="$m" -v b="$v" 'BEGIN { printf "%.2f", a / b }')"
printf '  cat on B:             %8s MB/s   (mount / cat: %s)\n' "$c" \
  "$(awk -v a="$m" -v b="$c" 'BEGIN { printf "%.3f", a / b }')"
