#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and builds the programs a user runs into build/bin/: the
# daemon, vqs, the C library, the desktop application, the daemon's USB helper, and the directory
# server and record tool for trying the system out. The tests are scripts/test.sh's; the
# benchmarks need the tests' tools and targets:
# `bash scripts/setup.sh --tests && cmake -S . -B build -DTOLVA_TESTS=ON && cmake --build build`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Unity sources of thirty-two files: the Asio templates every file instantiates are compiled once
# per thirty-two instead of once per file, a fifth less CPU time than batches of sixteen. No debug
# information: a tenth less compile time, and nothing the programs do reads it. GCC collects its
# garbage only once it holds 1 GB (it starts at 128 MB): 6 % less CPU time. Such a compiler takes
# up to 3.5 GB, so the jobs are as many as the cores and the memory allow. -O2 is for the
# desktop's capture: the rest of our code is at -O1 in every build (CMakeLists.txt).
flags="-O2 -g0 -DNDEBUG --param ggc-min-heapsize=1048576"
mem_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
jobs=$(nproc)
by_mem=$((mem_kb / (3584 * 1024)))
[ "$by_mem" -lt "$jobs" ] && jobs=$by_mem
[ "$jobs" -lt 1 ] && jobs=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVA_WERROR=OFF -DTOLVA_TESTS=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=32
cmake --build build -j "$jobs" --target tolva vqs tolva_ffi tolva-app tolva-usbipd tolva-testdir tolva-wire
