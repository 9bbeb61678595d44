# Sourced by the benchmarks that run daemons, after netns_prelude.sh; they set $testdir first.

# The work directory $work, removed at exit with the background processes in $pids, and the
# environment of a test daemon. With a size in MiB, $work is in memory (/dev/shm) when that has
# room for three copies: on a disk, each copy's speed depended on the writeback of the ones before
# it more than on the transfer.
bench_work() {  # [MiB]
  work=""
  if [ -n "${1:-}" ] &&
      [ "$(df -k --output=avail /dev/shm 2>/dev/null | tail -1)" -gt $(($1 * 3 * 1024)) ] 2>/dev/null; then
    work=$(mktemp -d -p /dev/shm)
  fi
  [ -n "$work" ] || work=$(mktemp -d)
  pids=()
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
  export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
  unset TOLVA_DIR VQS_PASSWORD
}

# The test directory server on `port`; its fingerprint in $fp.
bench_directory() {  # port
  "$testdir" --dir "$work/srv" --port "$1" >"$work/srv.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$work/srv.out" ] && break; sleep 0.1; done
  fp=$(head -1 "$work/srv.out")
}
