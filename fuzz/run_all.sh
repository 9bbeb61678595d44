#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while, several at once, each on its seeds and on
# the corpus it grew before: `fuzz/run_all.sh BUILD_DIR SECONDS JOBS`. One line per target with
# its executions and coverage; exit status 1 when any target found a fault (its log's tail and
# the input that caused it are shown).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory}
seconds=${2:?seconds per target}
jobs=${3:-$(nproc)}

mapfile -t targets <"$build/fuzz/targets.txt"
mkdir -p "$build/fuzz-logs" "$build/fuzz-artifacts"

run_one() {
  local build=$1 seconds=$2 target=$3
  mkdir -p "$build/corpus/$target"
  # A slow input is a hang after 10 s. A small input must not make a parser allocate more than
  # 8 MiB at once (a peer's word is no reason to allocate), except where a limit allows a
  # picture that large: 16384 × 16384 RGBA for the viewer's JPEG, 8192 × 8192 for a clipboard
  # image, 64 MiB of decoded pixels for a screenshot the MCP tools read, an 8192 × 8192
  # Motion-JPEG frame decoded whole on the camera thread.
  local malloc_mb=8
  case $target in
    picture_fuzz) malloc_mb=1100 ;;
    clip_fuzz) malloc_mb=300 ;;
    mcp_screenshot_fuzz) malloc_mb=200 ;;
    camera_fuzz) malloc_mb=300 ;;
  esac
  # Targets whose inputs are large (frames, records, the gateway's and the desktop's records, the
  # clipboard, the file system, replies) take inputs of up to 1 MiB instead of libFuzzer's 4 KiB,
  # so that records nested deep enough to overflow a recursive walk can be made.
  local max_len=4096
  case $target in
    frame_fuzz | record_fuzz | web_gateway_fuzz | desk_fuzz | app_desktop_fuzz | viewer_fuzz | \
      clip_fuzz | clip_agent_fuzz | clip_history_fuzz | fs_fuzz | resp_fuzz) max_len=1048576 ;;
    # A whole 64 KiB device read; a 64 KiB write to the terminal screen.
    tun_offload_fuzz | term_fuzz) max_len=70000 ;;
  esac
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=3072 \
    -malloc_limit_mb="$malloc_mb" -max_len="$max_len" \
    -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$target-" \
    "$build/corpus/$target" "fuzz/seeds/$target" >"$build/fuzz-logs/$target.log" 2>&1
  echo "$target $?" >"$build/fuzz-logs/$target.status"
}
export -f run_one
rm -f "$build"/fuzz-logs/*.status
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ "$build" "$seconds" {}

failed=0
for target in "${targets[@]}"; do
  log="$build/fuzz-logs/$target.log"
  status=$(cut -d' ' -f2 "$build/fuzz-logs/$target.status" 2>/dev/null || echo missing)
  runs=$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$')
  if [ "$status" != 0 ]; then
    tail -n 60 "$log"
    echo "fuzz: $target found a fault (exit $status); inputs: $(ls "$build"/fuzz-artifacts/"$target"-* 2>/dev/null | tr '\n' ' ')"
    failed=1
  else
    echo "fuzz: $target ran ${seconds} s: ${runs:-?} inputs, coverage ${cov:-?} edges, no fault"
  fi
done
exit "$failed"
