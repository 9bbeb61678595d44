#!/usr/bin/env bash
# File copy throughput: `vqs cp` between two daemons both ways, the app's copy job (bench/ui_copy)
# both ways, beside scp (AES-128-GCM, to a
# private sshd) and raw TCP through socat, all with the same file over loopback in the same run,
# inside a private network namespace (nothing leaves the machine, no system config is used).
# Usage: bench/copy.sh BUILD_DIR [MiB]   (1024 MiB unless given; scp and socat lines are skipped
# when openssh-client/openssh-server or socat are not installed)
set -u
build="$(cd "$1" && pwd)"
mib="${2:-1024}"
tolva="$build/bin/tolva"
vqs="$build/bin/vqs"
testdir="$build/bin/tolva-testdir"
client="$(cd "$(dirname "$0")/../e2e" && pwd)/ctl_client.py"
source "$(dirname "$0")/../e2e/netns_prelude.sh"
source "$(dirname "$0")/bench_lib.sh"
source "$(dirname "$0")/private_sshd.sh"
bench_work "$mib"

bench_directory 31150
declare -A daemon
for d in a:40320 b:40321; do
  name=${d%%:*}
  mkdir -m 700 "$work/$name"
  printf '{"server":"127.0.0.1:31150","server_fp":"%s","port":%s}\n' "$fp" "${d##*:}" \
    >"$work/$name/tolva.json"
  "$tolva" --dir "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  daemon[$name]=$!
  for _ in $(seq 100); do grep -q "tolva 起来了" "$work/$name.log" && break; sleep 0.1; done
done
B=127.0.0.1:40321
python3 "$client" req "$work/b/tolva.sock" \
  '{"op":"settings","set":{"password":"bench-pass-1","auth":"password"}}' >/dev/null
VQS_PASSWORD=bench-pass-1 "$vqs" --dir "$work/a" "$B" auth 2>/dev/null || {
  echo "could not authenticate A to B"
  exit 1
}

file="$work/data.bin"
head -c $((mib << 20)) /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
mkdir "$work/in"

now() { date +%s.%N; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }
check_copy() {  # copy: same bytes as the source, then removed
  cmp -s "$file" "$1" || echo "  (warning: $1 differs from the source)"
  rm -f "$1"
}
# Every copy starts with nothing left to write back: the source file just made, or an earlier
# copy, would otherwise slow whichever copy runs next.
settle() { sync; }
# Per thread of both daemons: "daemon tid name ticks" (user + system clock ticks).
thread_ticks() {
  local name f
  for name in a b; do
    for f in /proc/"${daemon[$name]}"/task/*/stat; do
      awk -v d="$name" -v pid="${daemon[$name]}" '{ tid = $1; sub(/^[^(]*\(/, "");
        comm = $0; sub(/\) .*/, "", comm); sub(/.*\) /, ""); gsub(/ /, "_", comm);
        if (tid == pid) comm = comm "(main)"; print d, tid, comm, $12 + $13 }' "$f" 2>/dev/null
    done
  done
}
# before-file after-file seconds: CPU of each thread that ran between the two, as a share of
# one core over the copy.
thread_report() {
  awk -v hz="$(getconf CLK_TCK)" -v secs="$3" 'NR == FNR { t[$1 " " $2] = $4; next }
    { d = $4 - t[$1 " " $2]; if (d > 0)
        printf "    daemon %s thread %-7s %-21s %6.2f s CPU  %5.0f %% of a core\n", $1, $2, $3, d / hz,
          100 * d / hz / secs }' "$1" "$2"
}
declare -A mbs

vqs_a() { "$vqs" --dir "$work/a" "$@"; }
settle
thread_ticks >"$work/up.t0"
t0=$(now)
vqs_a "$B" cp "$file" ":$work/in" 2>"$work/up.err" || { cat "$work/up.err"; exit 1; }
up_secs=$(elapsed "$t0" "$(now)")
thread_ticks >"$work/up.t1"
mbs[up]=$(rate "$up_secs")
check_copy "$work/in/data.bin"

mkdir "$work/down"
settle
thread_ticks >"$work/down.t0"
t0=$(now)
vqs_a "$B" cp ":$file" "$work/down" 2>"$work/down.err" || { cat "$work/down.err"; exit 1; }
down_secs=$(elapsed "$t0" "$(now)")
thread_ticks >"$work/down.t1"
mbs[down]=$(rate "$down_secs")
check_copy "$work/down/data.bin"

# The same bytes as 8 files copied at once, one `vqs cp` each.
parts=8
part_mib=$((mib / parts))
mkdir "$work/parts" "$work/in8"
for k in $(seq "$parts"); do
  head -c $((part_mib << 20)) /dev/urandom >"$work/parts/p$k.bin"
done
part_bytes=$((parts * (part_mib << 20)))
rate_of_bytes() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / 1e6 / s }'; }
check_parts() {  # dir: every part arrived whole, then removed
  for k in $(seq "$parts"); do
    cmp -s "$work/parts/p$k.bin" "$1/p$k.bin" || echo "  (warning: $1/p$k.bin differs)"
  done
  rm -f "$1"/p*.bin
}
settle
thread_ticks >"$work/par.t0"
t0=$(now)
par=()
for k in $(seq "$parts"); do
  vqs_a "$B" cp "$work/parts/p$k.bin" ":$work/in8" 2>"$work/par$k.err" &
  par+=($!)
done
par_failed=0
for p in "${par[@]}"; do wait "$p" || par_failed=1; done
par_secs=$(elapsed "$t0" "$(now)")
thread_ticks >"$work/par.t1"
[ $par_failed = 0 ] || { cat "$work"/par*.err; exit 1; }
mbs[par]=$(rate_of_bytes "$part_bytes" "$par_secs")
check_parts "$work/in8"

# The app's copy job, the same file both ways, with the library of bin/.
ui_copy="$build/bench/ui_copy"
if [ -x "$ui_copy" ]; then
  mkdir "$work/ui_in" "$work/ui_down"
  settle
  if secs=$(TOLVA_FFI_LIB="$build/bin/libtolva_ffi.so" QT_QPA_PLATFORM=offscreen \
    "$ui_copy" "$work/a" "$B" up "$file" "$work/ui_in" 2>"$work/ui_up.err"); then
    mbs[ui_up]=$(rate "$secs")
    check_copy "$work/ui_in/data.bin"
  else
    echo "ui_copy upload failed: $(cat "$work/ui_up.err")"
  fi
  settle
  if secs=$(TOLVA_FFI_LIB="$build/bin/libtolva_ffi.so" QT_QPA_PLATFORM=offscreen \
    "$ui_copy" "$work/a" "$B" down "$file" "$work/ui_down" 2>"$work/ui_down.err"); then
    mbs[ui_down]=$(rate "$secs")
    check_copy "$work/ui_down/data.bin"
  else
    echo "ui_copy download failed: $(cat "$work/ui_down.err")"
  fi
else
  echo "app copy job skipped: no $ui_copy"
fi

# scp to a private sshd on loopback.
if start_private_sshd "$work" 40622 >"$work/sshd.why"; then
  # scp speaks SFTP unless told -O; without the SFTP server it takes the old protocol.
  scp_mode=()
  [ -x /usr/lib/openssh/sftp-server ] || scp_mode=(-O)
  settle
  t0=$(now)
  if scp "${scp_mode[@]}" -q "${ssh_opts[@]}" -P 40622 "$file" \
    "$(id -un)@127.0.0.1:$work/scp.bin" 2>"$work/scp.err"; then
    mbs[scp]=$(rate "$(elapsed "$t0" "$(now)")")
    check_copy "$work/scp.bin"
  else
    echo "scp failed: $(cat "$work/scp.err" "$work/sshd.err")"
  fi
  settle
  t0=$(now)
  par=()
  mkdir -p "$work/scp8"
  for k in $(seq "$parts"); do
    scp "${scp_mode[@]}" -q "${ssh_opts[@]}" -P 40622 "$work/parts/p$k.bin" \
      "$(id -un)@127.0.0.1:$work/scp8/" 2>"$work/scp$k.err" &
    par+=($!)
  done
  par_failed=0
  for p in "${par[@]}"; do wait "$p" || par_failed=1; done
  if [ $par_failed = 0 ]; then
    mbs[scp_par]=$(rate_of_bytes "$part_bytes" "$(elapsed "$t0" "$(now)")")
    check_parts "$work/scp8"
  else
    echo "scp of $parts at once failed: $(cat "$work"/scp*.err)"
  fi
else
  echo "scp skipped: $(cat "$work/sshd.why")"
fi

if command -v socat >/dev/null; then
  socat -u -b 262144 TCP-LISTEN:40600,bind=127.0.0.1,reuseaddr OPEN:"$work/tcp.bin",creat,trunc &
  sink=$!
  listening 40600
  settle
  t0=$(now)
  socat -u -b 262144 OPEN:"$file" TCP:127.0.0.1:40600
  wait "$sink"
  mbs[tcp]=$(rate "$(elapsed "$t0" "$(now)")")
  check_copy "$work/tcp.bin"
else
  echo "raw TCP skipped: needs socat"
fi

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "copy of $mib MiB over loopback (MB = 10^6 bytes):"
printf '  vqs cp upload (2 daemons):   %8s MB/s\n' "${mbs[up]}"
printf '  vqs cp download (2 daemons): %8s MB/s\n' "${mbs[down]}"
for way in up down; do
  [ -n "${mbs[ui_$way]:-}" ] || continue
  label="app copy job upload:        "
  [ $way = down ] && label="app copy job download:      "
  printf '  %s %8s MB/s  (%s of vqs cp, goal >= 0.95)\n' "$label" "${mbs[ui_$way]}" \
    "$(ratio "${mbs[ui_$way]}" "${mbs[$way]}")"
done
for ref in scp tcp; do
  [ -n "${mbs[$ref]:-}" ] || continue
  label="raw TCP (socat):           "
  [ $ref = scp ] && label="scp aes128-gcm:            "
  printf '  %s %8s MB/s  (vqs upload %s, download %s of it)\n' "$label" "${mbs[$ref]}" \
    "$(ratio "${mbs[up]}" "${mbs[$ref]}")" "$(ratio "${mbs[down]}" "${mbs[$ref]}")"
done
printf '  vqs cp upload, %s files of %s MiB at once: %8s MB/s  (%s of one file)\n' "$parts" \
  "$part_mib" "${mbs[par]}" "$(ratio "${mbs[par]}" "${mbs[up]}")"
if [ -n "${mbs[scp_par]:-}" ]; then
  printf '  scp, %s files of %s MiB at once:            %8s MB/s  (%s of one file)\n' "$parts" \
    "$part_mib" "${mbs[scp_par]}" "$(ratio "${mbs[scp_par]}" "${mbs[scp]}")"
fi
echo "  daemon threads during the upload (a runs vqs's side, b receives):"
thread_report "$work/up.t0" "$work/up.t1" "$up_secs"
echo "  daemon threads during the download (b sends, a runs vqs's side):"
thread_report "$work/down.t0" "$work/down.t1" "$down_secs"
echo "  daemon threads during the $parts uploads at once:"
thread_report "$work/par.t0" "$work/par.t1" "$par_secs"
