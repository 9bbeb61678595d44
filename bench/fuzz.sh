#!/usr/bin/env bash
# Every fuzz target for longer: builds the fuzz build (build-fuzz, clang, sanitizers) and runs each
# target SECONDS seconds (600 unless given), JOBS at once (all cores unless given), on its seeds
# and the corpus it grew before. Prints executions and coverage per target and stops with status
# 1 when a target found a fault. Usage: bench/fuzz.sh [SECONDS] [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
jobs="${2:-$(nproc)}"
cmake -S . -B build-fuzz -G Ninja -DTOLVA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-fuzz -j "$jobs" >/dev/null
exec bash fuzz/run_all.sh build-fuzz "$seconds" "$jobs"
