#!/usr/bin/env bash
# Runs ffi_dlopen_test inside a private network namespace against a test directory server,
# plainly or under valgrind (no definite or indirect leak, no invalid access); `cycles` runs ten
# rounds of start, status and stop under valgrind.
#   ffi_dlopen_test.sh plain|valgrind|cycles PROGRAM LIBRARY TESTDIR
set -u
mode="$1"
program="$2"
library="$3"
testdir="$4"

source "$(dirname "$0")/../../e2e/netns_lib.sh"
source "$(dirname "$0")/../../e2e/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 COMPUTERNAME=测试机 NO_COLOR=1
export TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR TOLVA_LOG SPDLOG_LEVEL

start_directory 31170

D="$work/data"
mkdir -m 700 "$D"
printf '{\n  "server": "127.0.0.1:31170",\n  "server_fp": "%s",\n  "port": 40370\n}\n' \
  "$server_fp" >"$D/tolva.json"

case "$mode" in
  plain)
    "$program" "$library" "$D" "$work/other" 40370 || failed=1
    ;;
  valgrind | cycles)
    command -v valgrind >/dev/null || { echo "SKIP: no valgrind"; exit 77; }
    [ "$mode" = cycles ] && export FFI_TEST_CYCLES=10
    FFI_TEST_SLOW=1 valgrind --error-exitcode=9 --leak-check=full \
      --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
      "$program" "$library" "$D" "$work/other" 40370 || failed=1
    ;;
  *)
    echo "unknown mode $mode"
    exit 2
    ;;
esac
if [ "$failed" != 0 ]; then
  echo "---- tolva.log"
  cat "$D/tolva.log" 2>/dev/null
fi
exit "$failed"
