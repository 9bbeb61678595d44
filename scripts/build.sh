#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine and builds everything into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVA_WERROR=OFF
cmake --build build -j "$(nproc)"
