#!/usr/bin/env bash
# The copy, sync and send commands against scripted daemons, their failure paths included, under
# valgrind: any error it reports (an invalid access, a definite leak) fails the test.
#   files_valgrind_test.sh VQS_TESTS
command -v valgrind >/dev/null || { echo "SKIP: no valgrind"; exit 77; }
exec valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite "$1" \
  --gtest_filter='CopyCommand.*:SyncCommand.*:SyncTrees.*:SendCommand.*'
