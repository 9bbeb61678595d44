#!/usr/bin/env bash
# check_layers.sh on the tree itself, then on copies of tolva/ with one fault planted each: every
# plant must fail the check with its own message, so a check that stops seeing a fault fails here.
#   check_layers_test.sh [SOURCE_DIR]
set -u
src="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
check="$src/scripts/check_layers.sh"
bash "$check" "$src" || exit 1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

# name | file to plant | its text | a line the check must print
cases=(
  "upward implementation|tolva/daemon/planted.cpp|#include \"tolva/run/planted.hpp\"|tolva/daemon/planted.cpp implements tolva/run/planted.hpp"
  "upward include|tolva/core/planted.cpp|#include \"tolva/daemon/daemon.hpp\"|tolva/core/planted.cpp includes tolva/daemon/daemon.hpp"
  "folder not in LAYERS|tolva/planted/planted.cpp|int planted;|tolva/planted/ is not placed"
  "msg::detail outside vq-net|vq-fs/planted.cpp|int x = vq::msg::detail::planted;|vq-fs/planted.cpp:1:"
  "rec::detail unqualified in a Codec|vq-fs/planted.cpp|namespace vq::rec { void f() { detail::fail(\"x\"); } }|vq-fs/planted.cpp:1:"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name file text expect <<<"$c"
  tree="$tmp/tree"
  rm -rf "$tree" && mkdir -p "$tree/scripts" && cp -r "$src/tolva" "$tree/" && cp "$check" "$tree/scripts/"
  mkdir -p "$(dirname "$tree/$file")" && printf '%s\n' "$text" >"$tree/$file"
  out=$(bash "$tree/scripts/check_layers.sh" "$tree" 2>&1)
  rc=$?
  if [ "$rc" -eq 0 ] || ! grep -qF -- "$expect" <<<"$out"; then
    echo "FAIL: planted $name ($file): rc $rc, expected a line with \"$expect\"; the check said:" >&2
    echo "$out" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "layers check: each of ${#cases[@]} planted faults fails it"
exit "$status"
