#!/usr/bin/env bash
# Sets up, checks the format, builds with warnings as errors and runs every test: the fuzzers
# briefly, then the test suite under CTest.
set -euo pipefail
cd "$(dirname "$0")/.."

t0=$(date +%s)
bash scripts/setup.sh --tests
t1=$(date +%s)

# Every tracked C++ file must be as the root .clang-format lays it out.
mkdir -p build
mapfile -t cxx_files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if ! clang-format --dry-run --Werror "${cxx_files[@]}" >build/format.log 2>&1; then
  echo "format: these files are not formatted by .clang-format (clang-format -i FILE fixes them):"
  grep -oE '^[^:]+:[0-9]+:[0-9]+: error' build/format.log | cut -d: -f1 | sort -u | sed 's/^/  /'
  exit 1
fi
echo "format: ${#cxx_files[@]} C++ files formatted"

jobs=$(nproc)
# Line tables only (-g1): failures still show files and lines, and the build takes a quarter less
# time than with full debug information. -O1, as our code is in every build (CMakeLists.txt):
# here also the desktop's capture, which scripts/build.sh and the benchmarks build at -O2.
# At -O1 GCC inlines coroutine frames into callers, where it takes the frame's sized delete for a
# mismatch.
# Unity sources of thirty-two files, as scripts/build.sh builds them: the Asio templates that
# every file instantiates are compiled once per thirty-two, a fifth less CPU time than batches of
# sixteen, and a name that two files of one batch both define fails here, not in the first
# command. GCC collects its garbage only once it holds 1 GB, as there. Such a compiler takes up
# to 3.5 GB: the build's jobs are as many as the cores and the memory allow.
flags="-O1 -g1 -DNDEBUG --param ggc-min-heapsize=1048576"
mem_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
build_jobs=$((mem_kb / (3584 * 1024)))
[ "$build_jobs" -gt "$jobs" ] && build_jobs=$jobs
[ "$build_jobs" -lt 1 ] && build_jobs=1
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVA_WERROR=ON -DTOLVA_TESTS=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags -Wno-mismatched-new-delete" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=32 \
  >/dev/null
cmake --build build -j "$build_jobs"
t2=$(date +%s)

# libFuzzer targets: clang with sanitizers, only the parsers' sources and what they reach; a
# short run of each, several at once, with no fault allowed. Every target runs; 8 s each is what
# a two-core machine affords (bench/fuzz.sh runs them longer). Unity sources of thirty-two here
# too: a sixth less compile time than batches of four, and each function keeps its own section,
# so the targets link as before.
# They build at the lowest priority while the suite runs: its end-to-end scripts leave about a
# third of two cores idle while they wait on daemons, and a niced build takes only that. It starts
# before the suite's mark is set, so it is not taken for something a test left behind.
fuzz_seconds=${TOLVA_FUZZ_SECONDS:-8}
cmake -S . -B build-fuzz -G Ninja -DTOLVA_FUZZ=ON -DTOLVA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_UNITY_BUILD=ON \
  -DCMAKE_UNITY_BUILD_BATCH_SIZE=32 >/dev/null
nice -n 19 cmake --build build-fuzz -j "$jobs" >build/fuzz-build.log 2>&1 &
fuzz_build=$!

# Two tests per core: the end-to-end scripts spend most of their time waiting on daemons.
# Every process a test starts carries this mark in its environment: what still carries it after
# the suite was left behind by a test.
status=0
export TOLVA_TEST_RUN="ci-$$-$t0"
ctest --test-dir build --output-on-failure -j "$((jobs * 2))" 2>&1 | tee build/ctest.log || status=$?
t3=$(date +%s)
left=$(bash scripts/leftovers.sh "$TOLVA_TEST_RUN")
if [ -n "$left" ]; then
  echo "tests left these processes running (now killed):"
  echo "$left"
  status=1
fi
unset TOLVA_TEST_RUN

fuzz_status=0
wait "$fuzz_build" || fuzz_status=$?
t35=$(date +%s)
if [ "$fuzz_status" != 0 ]; then
  echo "fuzz build failed:"
  tail -n 40 build/fuzz-build.log
  status=1
else
  bash fuzz/run_all.sh build-fuzz "$fuzz_seconds" "$jobs" || status=1
fi
t4=$(date +%s)

echo "time: setup $((t1 - t0)) s, build $((t2 - t1)) s, tests with the fuzz build beside them $((t3 - t2)) s, rest of the fuzz build $((t35 - t3)) s, fuzz run $((t4 - t35)) s, total $((t4 - t0)) s"
summary=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' build/ctest.log | tail -n 1 || true)
if [ -n "$summary" ]; then
  total=$(echo "$summary" | grep -oE 'out of [0-9]+' | grep -oE '[0-9]+')
  failed=$(echo "$summary" | grep -oE '[0-9]+ tests failed' | grep -oE '^[0-9]+')
  echo "ctest: $((total - failed)) passed, $failed failed"
fi
# The failures' own lines last, where a truncated log still shows them.
if [ "$status" != 0 ]; then
  grep -E '^(FAIL |\[  FAILED  \]|.*: Failure$)' build/ctest.log | cut -c1-300 | tail -n 20 || true
fi
exit "$status"
