#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and builds the programs a user runs into build/bin/: the
# daemon, vqs, the C library, the daemon's USB helper, and the directory server and record tool
# for trying the system out. The tests are scripts/test.sh's; the benchmarks need the tests' tools
# and targets: `bash scripts/setup.sh --tests && cmake -S . -B build -DTOLVA_TESTS=ON &&
# cmake --build build`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Unity sources: the Asio templates every file instantiates are compiled once per batch of
# files instead of once per file. Line tables only: backtraces keep their files and lines.
flags="-O2 -g1 -DNDEBUG"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVA_WERROR=OFF -DTOLVA_TESTS=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=4
cmake --build build -j "$(nproc)" --target tolva vqs tolva_ffi tolva-usbipd tolva-testdir tolva-wire
