#!/usr/bin/env bash
# A mounted peer folder beside sshfs of the same folder in the same run, inside private mount and
# network namespaces (nothing leaves the machine): a large file read and written sequentially, a
# tree of small files unpacked, read back (after a fresh mount, so nothing comes from the page
# cache) and removed; then a file copied out of the mount beside `vqs cp` of it and `cat` on B.
# Needs root and /dev/fuse; the sshfs lines need sshfs, openssh-client and openssh-server.
# Usage: bench/mount.sh BUILD_DIR [MiB] [FILES]   (512 MiB and 5,390 files unless given)
set -u
build="$(cd "$1" && pwd)"
mib="${2:-512}"
nfiles="${3:-5390}"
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
source "$(dirname "$0")/private_sshd.sh"
bench_work "$((mib * 2))"
trap 'for m in "$work/mnt" "$work/sshmnt"; do umount -l "$m" 2>/dev/null; done; for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT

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
head -c $((mib << 20)) /dev/urandom >"$work/local.bin"
bytes=$(stat -c %s "$file")

# The tree of small files: sizes spread like a source tree's (most of them a few KiB, a few large),
# in nested directories, packed once.
python3 - "$work/tree" "$nfiles" <<'EOF2'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(81)
for i in range(n):
    d = os.path.join(root, f"m{i % 23}", f"p{i % 97 % 11}", f"q{i % 7}")
    os.makedirs(d, exist_ok=True)
    size = min(int(rng.lognormvariate(8.2, 1.3)), 1 << 20)
    with open(os.path.join(d, f"f{i}.c"), "wb") as f:
        f.write(rng.randbytes(size))
EOF2
tar -C "$work" -cf "$work/tree.tar" tree
rm -rf "$work/tree"
tree_mb=$(awk -v b="$(stat -c %s "$work/tree.tar")" 'BEGIN { printf "%.0f", b / 1e6 }')

mount_ours() {
  "$vqs" --dir "$work/a" "$B" mount ":$work/export" "$work/mnt" >/dev/null 2>"$work/mount.err" || {
    echo "mount failed: $(cat "$work/mount.err")"
    exit 1
  }
}
umount_ours() { "$vqs" --dir "$work/a" umount "$work/mnt" >/dev/null 2>&1; }
have_sshfs=0
if command -v sshfs >/dev/null && start_private_sshd "$work" 40362 >"$work/sshd.why"; then
  have_sshfs=1
else
  echo "sshfs: skipped ($(cat "$work/sshd.why" 2>/dev/null || echo "Debian package sshfs not installed"))"
fi
mount_sshfs() {
  mkdir -p "$work/sshmnt"
  sshfs -p 40362 -o "ssh_command=ssh ${ssh_opts[*]}" "root@127.0.0.1:$work/export" \
    "$work/sshmnt" 2>"$work/sshfs.err" || {
    echo "sshfs failed: $(cat "$work/sshfs.err")"
    exit 1
  }
}
umount_sshfs() { fusermount3 -u "$work/sshmnt" 2>/dev/null || umount "$work/sshmnt"; }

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
read_tree() { tar -C "$1" -cf - tree | cat >/dev/null; }

# One side's rows: mount point, name in the export, mount and unmount commands.
declare -A secs
one_side() {  # side, mount point, mount command, unmount command
  local side=$1 mp=$2 mnt=$3 unmnt=$4 s
  $mnt
  s=$(timed cp "$mp/data.bin" "$work/out-$side") || fail_run "$side: sequential read"
  cmp -s "$file" "$work/out-$side" || echo "  (warning: $side: the file read differs)"
  rm -f "$work/out-$side"
  secs[$side.read]=$s
  s=$(timed sh -c "cp '$work/local.bin' '$mp/written-$side.bin' && sync '$mp/written-$side.bin'") ||
    fail_run "$side: sequential write"
  cmp -s "$work/local.bin" "$work/export/written-$side.bin" ||
    echo "  (warning: $side: the file written differs)"
  rm -f "$work/export/written-$side.bin"
  secs[$side.write]=$s
  mkdir "$mp/untar-$side" || fail_run "$side: mkdir"
  s=$(timed tar -C "$mp/untar-$side" -xf "$work/tree.tar") || fail_run "$side: untar"
  secs[$side.untar]=$s
  $unmnt
  $mnt
  s=$(timed read_tree "$mp/untar-$side") || fail_run "$side: read back"
  secs[$side.readback]=$s
  s=$(timed rm -r "$mp/untar-$side") || fail_run "$side: rm -r"
  secs[$side.rm]=$s
  [ -e "$work/export/untar-$side" ] && echo "  (warning: $side: rm -r left files behind)"
  $unmnt
}

one_side ours "$work/mnt" mount_ours umount_ours
[ "$have_sshfs" = 1 ] && one_side sshfs "$work/sshmnt" mount_sshfs umount_sshfs

row() {  # label, key, what the ratio is of
  local o=${secs[ours.$2]} r=${secs[sshfs.$2]:-}
  if [ -n "$r" ]; then
    printf '  %-34s %8.2f s   sshfs %8.2f s   (sshfs / mount: %s)\n' "$1" "$o" "$r" \
      "$(awk -v a="$o" -v b="$r" 'BEGIN { printf "%.2f", b / a }')"
  else
    printf '  %-34s %8.2f s\n' "$1" "$o"
  fi
}
echo "through the mount beside sshfs of the same folder (ratio above 1: the mount is faster):"
row "sequential read $mib MiB:" read
row "sequential write $mib MiB:" write
row "untar $nfiles files ($tree_mb MB):" untar
row "read them back:" readback
row "rm -r them:" rm

mount_ours
s_mount=$(timed cp "$work/mnt/data.bin" "$work/out-mount") || fail_run "cp out of the mount"
cmp -s "$file" "$work/out-mount" || echo "  (warning: the copy out of the mount differs)"
rm -f "$work/out-mount"
s_vqs=$(timed "$vqs" --dir "$work/a" "$B" cp ":$file" "$work/out-vqs" 2>"$work/vqs.err") || fail_run "vqs cp"
rm -f "$work/out-vqs"
s_cat=$(timed sh -c "cat '$file' >'$work/out-cat'") || fail_run "cat on B"
rm -f "$work/out-cat"
umount_ours

m=$(rate "$s_mount")
v=$(rate "$s_vqs")
c=$(rate "$s_cat")
echo "reading a $mib MiB file of B (MB = 10^6 bytes):"
printf '  cp out of the mount:  %8s MB/s\n' "$m"
printf '  vqs cp from B:        %8s MB/s   (mount / vqs cp: %s)\n' "$v" \
  "$(awk -v a="$m" -v b="$v" 'BEGIN { printf "%.2f", a / b }')"
printf '  cat on B:             %8s MB/s   (mount / cat: %s)\n' "$c" \
  "$(awk -v a="$m" -v b="$c" 'BEGIN { printf "%.3f", a / b }')"
