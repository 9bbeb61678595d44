#!/usr/bin/env bash
# One report of every benchmark: runs each of them RUNS times (3 unless given) and prints one
# table with our figure, the reference measured in the same run, their ratio (ours / reference,
# each the median over the runs) and the mean load average while the benchmark ran. Every
# benchmark that starts daemons does so in its own private network namespace.
# Usage: bench/report.sh BUILD_DIR [RUNS]
# Environment: REPORT_CPUS   cores every benchmark is pinned to with taskset, both our side and
#                            the reference ("4-7" unless set; empty: not pinned)
#              COPY_MIB      size of the copy benchmark (1024), FWD_MIB of the forward one (256)
#              SYNC_MIB      size of the sync benchmark's tree (1024)
#              MOUNT_MIB, MOUNT_FILES  the mount benchmark's large file (1024) and tree (5390)
#              IDLE_SECONDS  how long the idle daemon is watched (30)
#              LATENCY_CHANGES  painted changes through the library's viewer (40)
# The output of every run stays in the directory named at the end.
set -u
build="$(cd "$1" && pwd)"
runs="${2:-3}"
here="$(cd "$(dirname "$0")" && pwd)"
cpus="${REPORT_CPUS-4-7}"
logs=$(mktemp -d /tmp/bench-report.XXXXXX)

pin() {
  if [ -n "$cpus" ]; then
    taskset -c "$cpus" "$@"
  else
    "$@"
  fi
}

# Runs a program that talks over loopback only in a network namespace of its own.
in_netns=(unshare -n bash -c 'ip link set lo up && exec "$@"' _)

# ---- reading the figures the benchmarks print -------------------------------------------------

# The first throughput on the first line matching the pattern, in MB/s (10^6 bytes).
rate_of() {  # file, pattern
  grep -E -m1 -- "$2" "$1" 2>/dev/null | awk '{
    if (match($0, /[0-9]+(\.[0-9]+)? *(GiB|GB|MiB|MB)\/s/)) {
      s = substr($0, RSTART, RLENGTH); v = s + 0
      if (s ~ /GiB/) v *= 1073.741824; else if (s ~ /GB/) v *= 1000
      else if (s ~ /MiB/) v *= 1.048576
      printf "%.1f\n", v
    }
  }'
}

# The first number after the pattern on the first line that matches it.
number_after() {  # file, pattern
  grep -E -m1 -o -- "$2 *[0-9]+(\.[0-9]+)?" "$1" 2>/dev/null | grep -E -o '[0-9]+(\.[0-9]+)?$'
}

median() { tr ' ' '\n' | grep -E '^[0-9.]+$' | sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2];
  else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# ---- running ----------------------------------------------------------------------------------

declare -A ours refs loads
rows=()
declare -A labels units

row() {  # id, label, unit
  [ -n "${labels[$1]:-}" ] || rows+=("$1")
  labels[$1]=$2
  units[$1]=$3
}

note() {  # id, ours, reference
  ours[$1]="${ours[$1]:-} ${2:--}"
  refs[$1]="${refs[$1]:-} ${3:--}"
}

# Runs one benchmark with the load average sampled every second; the output is in $out.
run() {  # name, run number, command...
  local name=$1 i=$2
  shift 2
  out="$logs/$name.$i.log"
  (while :; do
    cut -d' ' -f1 /proc/loadavg
    sleep 1
  done) >"$out.load" &
  local sampler=$!
  pin "$@" >"$out" 2>&1
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null
  loads[$name]="${loads[$name]:-} $(awk '{ s += $1 } END { if (NR) printf "%.1f", s / NR }' \
    "$out.load")"
}

for i in $(seq "$runs"); do
  echo "run $i of $runs ..." >&2

  run quic "$i" "${in_netns[@]}" "$build/bench/quic_bulk"
  row quic "one QUIC stream vs raw TCP (quic_bulk)" "MB/s, higher"
  note quic "$(rate_of "$out" '^quic:')" "$(rate_of "$out" '^tcp:')"

  run fwd "$i" bash "$here/fwd.sh" "$build" "${FWD_MIB:-256}"
  fwd_ref=$(rate_of "$out" 'ssh -L.*aes128')
  [ -n "$fwd_ref" ] || fwd_ref=$(rate_of "$out" 'ssh -L')
  if [ -n "$fwd_ref" ]; then
    row fwd "forward through 2 daemons vs ssh -L (fwd.sh)" "MB/s, higher"
  else
    fwd_ref=$(rate_of "$out" '^ *direct TCP')
    row fwd "forward through 2 daemons vs direct TCP (fwd.sh)" "MB/s, higher"
  fi
  note fwd "$(rate_of "$out" '^ *forward through')" "$fwd_ref"

  run copy "$i" bash "$here/copy.sh" "$build" "${COPY_MIB:-1024}"
  row copy_up_scp "vqs cp upload vs scp aes128-gcm (copy.sh)" "MB/s, higher"
  row copy_down_scp "vqs cp download vs scp aes128-gcm (copy.sh)" "MB/s, higher"
  row copy_up_tcp "vqs cp upload vs raw TCP, socat (copy.sh)" "MB/s, higher"
  row copy_down_tcp "vqs cp download vs raw TCP, socat (copy.sh)" "MB/s, higher"
  up=$(rate_of "$out" 'vqs cp upload')
  down=$(rate_of "$out" 'vqs cp download')
  scp=$(rate_of "$out" '^ *scp ')
  tcp=$(rate_of "$out" 'socat\)')
  note copy_up_scp "$up" "$scp"
  note copy_down_scp "$down" "$scp"
  note copy_up_tcp "$up" "$tcp"
  note copy_down_tcp "$down" "$tcp"
  row copy_par "vqs cp 8 files at once vs 1 file of the same total (copy.sh)" "MB/s, higher"
  row copy_par_scp "scp 8 files at once vs 1 file of the same total (copy.sh)" "MB/s, higher"
  note copy_par "$(rate_of "$out" 'vqs cp upload, [0-9]+ files')" "$up"
  note copy_par_scp "$(rate_of "$out" '^ *scp, [0-9]+ files')" "$scp"

  # One round per run: the report takes the medians over its runs.
  run sync "$i" env BENCH_CPUS= bash "$here/sync.sh" "$build" "${SYNC_MIB:-1024}" 1
  row sync_push "vqs sync first push vs rsync -a over ssh (sync.sh)" "s, lower"
  row sync_rerun "vqs sync unchanged re-run vs rsync -a over ssh (sync.sh)" "s, lower"
  note sync_push "$(number_after "$out" '^vqs sync push:')" \
    "$(number_after "$out" '^rsync -a over ssh push:')"
  note sync_rerun "$(number_after "$out" '^vqs sync unchanged re-run:')" \
    "$(number_after "$out" '^rsync -a over ssh unchanged re-run:')"

  run mount "$i" bash "$here/mount.sh" "$build" "${MOUNT_MIB:-1024}" "${MOUNT_FILES:-5390}"
  for m in "read|sequential read of a large file|sequential read [0-9]+ MiB" \
    "write|sequential write of a large file|sequential write [0-9]+ MiB" \
    "untar|untar a tree of small files|untar [0-9]+ files [^:]*" \
    "readback|read the tree back|read them back" "rm|rm -r the tree|rm -r them"; do
    IFS='|' read -r key what pattern <<<"$m"
    row "mount_$key" "mount: $what vs sshfs (mount.sh)" "s, lower"
    note "mount_$key" "$(number_after "$out" "^ *$pattern:")" \
      "$(number_after "$out" "^ *$pattern: *[0-9.]+ s *sshfs")"
  done

  run encode "$i" "$build/bench/encode"
  row encode "1080p H.264 encode vs ffmpeg libx264 ultrafast 1 thread (encode)" "ms/frame, lower"
  note encode "$(number_after "$out" '^h264 \(openh264\)')" \
    "$(number_after "$out" '^ffmpeg libx264 ultrafast 1 thr')"

  run decode "$i" "$build/bench/decode"
  row decode "1080p H.264 decode to RGBA vs ffmpeg 1 thread (decode)" "ms/picture, lower"
  note decode "$(number_after "$out" '^viewer h264 to RGBA:')" \
    "$(number_after "$out" '^ffmpeg h264 to RGBA:')"

  run capture "$i" "$build/bench/capture"
  row capture "1080p screen grab, xshm vs ffmpeg x11grab (capture)" "ms/grab, lower"
  note capture "$(number_after "$out" '^vq xshm \(XShmGetImage\)')" \
    "$(number_after "$out" '^ffmpeg x11grab \(XCB SHM\)')"

  run camera_convert "$i" "$build/bench/camera_convert"
  for f in YUYV NV12 MJPEG; do
    row "camera_$f" "1080p camera $f to I420 vs ffmpeg 1 thread (camera_convert)" "ms/picture, lower"
    note "camera_$f" "$(number_after "$out" "^$f +ours")" "$(number_after "$out" "^$f .*ffmpeg")"
  done

  run latency "$i" bash "$here/desktop_latency.sh" "$build" 5 30 "h264:0" \
    "${LATENCY_CHANGES:-40}"
  row latency_p50 "paint->shown p50, library viewer, H.264 1080p 30 fps vs goal" "ms, lower"
  row latency_p99 "paint->shown p99, library viewer, H.264 1080p 30 fps vs goal" "ms, lower"
  ffi=$(grep -E -m1 '^h264 .*through libtolva_ffi' "$out")
  note latency_p50 "$(grep -E -o 'p50 *[0-9.]+' <<<"$ffi" | grep -E -o '[0-9.]+$')" 50
  note latency_p99 "$(grep -E -o 'p99 *[0-9.]+' <<<"$ffi" | grep -E -o '[0-9.]+$')" 90

  run ui_frames "$i" "$build/bench/ui_frames" 5
  row ui_frames "1080p pictures painted by the desktop tab vs plain copies (ui_frames)" \
    "pictures/s, higher"
  note ui_frames "$(number_after "$out" '^painted:')" \
    "$(number_after "$out" '^plain copies of the same picture:')"

  run ui_files "$i" "$build/bench/ui_files" 30000 21
  row ui_files "GUI-thread CPU per key typed in the files tab, 30,000 entries vs goal (ui_files)" \
    "ms, lower"
  row ui_files_frame "files tab key with its frame, 30,000 vs 30 entries (ui_files)" "ms, lower"
  row ui_files_rss "files tab memory growth over 42 keys, 30,000 entries vs goal (ui_files)" \
    "MiB, lower"
  note ui_files "$(number_after "$out" '^gui cpu per key handled, large folder:')" 5
  note ui_files_frame "$(number_after "$out" '^gui cpu per key with its frame, large folder:')" \
    "$(number_after "$out" '^gui cpu per key with its frame, small folder:')"
  note ui_files_rss "$(number_after "$out" '^rss growth while typing, large folder:')" 1

  run vpn "$i" bash "$here/vpn.sh" "$build"
  row vpn_tunnel "VPN tunnel, one iperf3 stream vs ssh -w aes128-gcm (vpn.sh)" "MB/s, higher"
  row vpn_exit "VPN exit node, one iperf3 stream vs ssh -w aes128-gcm (vpn.sh)" "MB/s, higher"
  row vpn_cpu_a "VPN tunnel CPU per GiB, asking end vs goal (vpn.sh)" "s, lower"
  row vpn_cpu_b "VPN tunnel CPU per GiB, serving end vs goal (vpn.sh)" "s, lower"
  ssh_w=$(rate_of "$out" '^ssh -w')
  note vpn_tunnel "$(rate_of "$out" '^vpn tunnel:')" "$ssh_w"
  note vpn_exit "$(rate_of "$out" '^vpn exit node:')" "$ssh_w"
  note vpn_cpu_a "$(number_after "$out" '^vpn tunnel:.*CPU')" 5
  note vpn_cpu_b "$(number_after "$out" '^vpn tunnel:.*in A,')" 5

  run idle "$i" bash "$here/idle.sh" "$build" "${IDLE_SECONDS:-30}"
  row idle_rss "idle daemon resident memory vs goal (idle.sh)" "MiB, lower"
  row idle_cpu "idle daemon CPU, % of one core vs goal (idle.sh)" "%, lower"
  note idle_rss "$(number_after "$out" 'rss')" 20
  note idle_cpu "$(number_after "$out" 'cpu')" 0.5

  run idlepeers "$i" bash "$here/idle_peers.sh" "$build" 100 "${IDLE_SECONDS:-30}"
  row idlepeers_cpu "idle daemon with 100 peers, % of one core vs goal (idle_peers.sh)" "%, lower"
  row idlepeers_ssh "idle daemon with 100 peers vs sshd with 100 sessions, MiB (idle_peers.sh)" \
    "MiB, lower"
  note idlepeers_cpu "$(number_after "$out" '100 peers: cpu')" 1
  note idlepeers_ssh "$(number_after "$out" '% of one core, rss')" \
    "$(grep -E '^sshd with' "$out" | grep -E -o 'rss [0-9.]+' | grep -E -o '[0-9.]+$')"

  run termecho "$i" bash "$here/term_echo.sh" "$build"
  row termecho_p50 "terminal keystroke echo p50, vqs shell vs ssh -tt (term_echo.sh)" "ms, lower"
  row termecho_p99 "terminal keystroke echo p99, vqs shell vs ssh -tt (term_echo.sh)" "ms, lower"
  for q in p50 p99; do
    note "termecho_$q" "$(grep -E '^vqs shell' "$out" | grep -E -o "$q [0-9.]+" | grep -E -o '[0-9.]+$')" \
      "$(grep -E '^ssh -tt' "$out" | grep -E -o "$q [0-9.]+" | grep -E -o '[0-9.]+$')"
  done
done

# ---- the table --------------------------------------------------------------------------------

echo "benchmark report: $build, $runs run(s) each, medians; cores: ${cpus:-not pinned}"
echo "host: $(nproc) cores, $(uname -r); ratio = ours / reference"
printf '%-66s %-17s %9s %9s %7s %6s\n' "what" "unit, better" "ours" "reference" "ratio" "load"
for id in "${rows[@]}"; do
  o=$(median <<<"${ours[$id]}")
  r=$(median <<<"${refs[$id]}")
  ratios=""
  read -r -a os <<<"${ours[$id]}"
  read -r -a rs <<<"${refs[$id]}"
  for k in "${!os[@]}"; do
    ratios+=" $(awk -v a="${os[$k]}" -v b="${rs[$k]:--}" \
      'BEGIN { if (a ~ /^[0-9.]+$/ && b ~ /^[0-9.]+$/ && b > 0) printf "%.2f", a / b }')"
  done
  ratio=$(median <<<"$ratios")
  bench=${id%%_*}
  load=$(median <<<"${loads[$bench]:-}")
  printf '%-66s %-17s %9s %9s %7s %6s\n' "${labels[$id]}" "${units[$id]}" "$o" "$r" "$ratio" \
    "$load"
done
last=$(ls "$logs"/latency.*.log 2>/dev/null | sort | tail -1)
if [ -n "$last" ]; then
  echo
  echo "where the time goes through the library's viewer (last run):"
  awk '/^h264 .*through libtolva_ffi/ { on = 1; print; next } on && /^      / { print; next }
    { on = 0 }' "$last"
fi
echo "(every run's output: $logs)"
