#!/usr/bin/env bash
# check_app_records.sh on the tree itself, then on copies of app/ with one hand-built request
# planted each: every plant must fail the check and be named in its output; the same text in a
# test or in the stand-in daemon must not.
#   check_app_records_test.sh [SOURCE_DIR]
set -u
src="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
check="$src/scripts/check_app_records.sh"
bash "$check" "$src" || exit 1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

# name | file to plant | its text | whether the check fails
cases=(
  'op literal|app/core/planted.cpp|Json r = {{"op", "status"}};|fail'
  'op member set|app/session/planted.cpp|r["op"] = "chat";|fail'
  'cmd literal|app/pages/planted.hpp|Json c{{"cmd", "abort"}};|fail'
  'allowed text in another file|app/core/planted.cpp|x = {"cmd", command.line()};|fail'
  'in a test|app/tests/planted.cpp|Json r = {{"op", "status"}};|pass'
  'in the stand-in daemon|app/stub/planted.cpp|Json r = {{"op", "status"}};|pass'
  'record literal|app/session/planted.cpp|_send({{"t", "key"}, {"down", true}});|fail'
  'record member set|app/core/planted.cpp|r["t"] = "chat";|fail'
  'record in a test|app/tests/planted.cpp|_send({{"t", "key"}});|pass'
)
tree="$tmp/tree"
for c in "${cases[@]}"; do
  IFS='|' read -r name file text want <<<"$c"
  rm -rf "$tree" && mkdir -p "$tree/scripts" && cp -r "$src/app" "$tree/" && cp "$check" "$tree/scripts/"
  mkdir -p "$(dirname "$tree/$file")" && printf '%s\n' "$text" >"$tree/$file"
  out=$(bash "$tree/scripts/check_app_records.sh" "$tree" 2>&1)
  rc=$?
  if [ "$want" = fail ] && { [ "$rc" -eq 0 ] || ! grep -qF -- "$file:1:" <<<"$out"; }; then
    echo "FAIL: planted $name ($file): rc $rc, expected a line with \"$file:1:\"; the check said:" >&2
    echo "$out" >&2
    status=1
  elif [ "$want" = pass ] && [ "$rc" -ne 0 ]; then
    echo "FAIL: planted $name ($file) failed the check:" >&2
    echo "$out" >&2
    status=1
  fi
done

[ "$status" -eq 0 ] && echo "app records check: each of ${#cases[@]} planted cases holds"
exit "$status"
