#!/usr/bin/env bash
# Directory sync: `vqs sync` pushing a tree of mixed sizes from daemon A to daemon B, then an
# unchanged re-run, beside `rsync -a` over ssh (AES-128-GCM, to a private sshd) with the same tree
# in the same run, inside a private network namespace (nothing leaves the machine).
# Usage: bench/sync.sh BUILD_DIR [MiB] [ROUNDS]   (1024 MiB and 3 rounds unless given; the rsync
# lines are skipped when rsync, openssh-client or openssh-server are not installed). Each round
# runs ours, then rsync; the figures printed are the medians over the rounds.
# Environment: BENCH_CPUS  cores the whole run is pinned to ("4-7" unless set; empty: as started)
set -u
if [ -n "${BENCH_CPUS-4-7}" ] && [ -z "${SYNC_PINNED:-}" ]; then
  SYNC_PINNED=1 exec taskset -c "${BENCH_CPUS-4-7}" bash "$0" "$@"
fi
build="$(cd "$1" && pwd)"
mib="${2:-1024}"
rounds="${3:-3}"
tolva="$build/bin/tolva"
vqs="$build/bin/vqs"
testdir="$build/bin/tolva-testdir"
client="$(cd "$(dirname "$0")/../e2e" && pwd)/ctl_client.py"
source "$(dirname "$0")/../e2e/netns_prelude.sh"
source "$(dirname "$0")/bench_lib.sh"
source "$(dirname "$0")/private_sshd.sh"
bench_work "$mib"

bench_directory 31150
for d in a:40322 b:40323; do
  name=${d%%:*}
  mkdir -m 700 "$work/$name"
  printf '{"server":"127.0.0.1:31150","server_fp":"%s","port":%s}\n' "$fp" "${d##*:}" \
    >"$work/$name/tolva.json"
  "$tolva" --dir "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q "tolva 起来了" "$work/$name.log" && break; sleep 0.1; done
done
B=127.0.0.1:40323
python3 "$client" req "$work/b/tolva.sock" \
  '{"op":"settings","set":{"password":"bench-pass-1","auth":"password"}}' >/dev/null
VQS_PASSWORD=bench-pass-1 "$vqs" --dir "$work/a" "$B" auth 2>/dev/null || {
  echo "could not authenticate A to B"
  exit 1
}

# The tree: 60 % of the bytes in 64 MiB files, 25 % in 1 MiB, 10 % in 64 KiB and 5 % in 4 KiB,
# spread over nested directories.
src="$work/src"
python3 - "$src" "$mib" <<'EOF2'
import os, sys
root, mib = sys.argv[1], int(sys.argv[2])
total = mib << 20
for share, size, name in ((60, 64 << 20, "big"), (25, 1 << 20, "medium"), (10, 64 << 10, "small"),
                          (5, 4096, "tiny")):
    for i in range(max(1, total * share // 100 // size)):
        d = os.path.join(root, name, f"d{i % 16}", f"e{i % 4}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"f{i}"), "wb") as f:
            f.write(os.urandom(size))
EOF2
files=$(find "$src" -type f | wc -l)
bytes=$(du -sb "$src" | cut -f1)
echo "tree: $files files, $((bytes >> 20)) MiB"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
median() { tr ' ' '\n' | grep -E '^[0-9.]+$' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
same_tree() {  # a b: same relative paths, sizes and contents
  diff -rq "$1" "$2" >/dev/null || echo "  (warning: $2 differs from the source)"
}

have_rsync=0
if ! command -v rsync >/dev/null; then
  echo "rsync: skipped (Debian package rsync not installed)"
elif ! start_private_sshd "$work" 40324 >"$work/sshd.why"; then
  echo "rsync over ssh: skipped ($(cat "$work/sshd.why"))"
else
  have_rsync=1
  rsh="ssh -q ${ssh_opts[*]} -p 40324"
fi

vqs_push="" vqs_again="" rsync_push="" rsync_again=""
for round in $(seq "$rounds"); do
  sync
  t0=$(now)
  "$vqs" --dir "$work/a" "$B" sync "$src" ":$work/b_copy" 2>"$work/vqs1.err" || {
    echo "vqs sync failed: $(tail -3 "$work/vqs1.err")"
    exit 1
  }
  t1=$(now)
  "$vqs" --dir "$work/a" "$B" sync "$src" ":$work/b_copy" 2>"$work/vqs2.err"
  t2=$(now)
  grep -q "要传 0、" "$work/vqs2.err" || echo "  (warning: the re-run planned copies: $(head -1 "$work/vqs2.err"))"
  same_tree "$src" "$work/b_copy"
  vqs_push+=" $(elapsed "$t0" "$t1")"
  vqs_again+=" $(elapsed "$t1" "$t2")"
  rm -rf "$work/b_copy"
  echo "round $round: vqs sync $(elapsed "$t0" "$t1") s, re-run $(elapsed "$t1" "$t2") s, load $(cut -d' ' -f1 /proc/loadavg)"

  [ $have_rsync = 1 ] || continue
  sync
  t0=$(now)
  rsync -a -e "$rsh" "$src/" "127.0.0.1:$work/r_copy/" 2>"$work/rsync.err" || {
    echo "rsync failed: $(tail -3 "$work/rsync.err")"
    exit 1
  }
  t1=$(now)
  rsync -a -e "$rsh" "$src/" "127.0.0.1:$work/r_copy/"
  t2=$(now)
  same_tree "$src" "$work/r_copy"
  rsync_push+=" $(elapsed "$t0" "$t1")"
  rsync_again+=" $(elapsed "$t1" "$t2")"
  rm -rf "$work/r_copy"
  echo "round $round: rsync $(elapsed "$t0" "$t1") s, re-run $(elapsed "$t1" "$t2") s, load $(cut -d' ' -f1 /proc/loadavg)"
done

echo "medians of $rounds round(s), cores $(taskset -cp $$ | sed 's/.*: //'):"
echo "vqs sync push: $(median <<<"$vqs_push") s"
echo "vqs sync unchanged re-run: $(median <<<"$vqs_again") s"
if [ $have_rsync = 1 ]; then
  echo "rsync -a over ssh push: $(median <<<"$rsync_push") s"
  echo "rsync -a over ssh unchanged re-run: $(median <<<"$rsync_again") s"
fi
