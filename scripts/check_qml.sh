#!/usr/bin/env bash
# The application's QML is compiled ahead of time, and the compiler drops a read whose value is
# thrown away: a binding that names a property only to depend on it ("void X;" or "X, Y") is
# never re-evaluated when X changes. Depend on it in a real branch instead
# ("if (X === undefined) return undefined;").
#   check_qml.sh [SOURCE_DIR]
set -u
src="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
found=$(cd "$src" && grep -rnE '\bvoid[[:space:]]+[A-Za-z_][A-Za-z0-9_.]*[[:space:]]*[;,)]|return[[:space:]]+[A-Za-z_][A-Za-z0-9_.]*[[:space:]]*,' \
  --include='*.qml' app)
if [ -n "$found" ]; then
  echo "FAIL: bindings that depend on a value they throw away (compiled QML never re-evaluates them):"
  echo "$found"
  exit 1
fi
echo "qml bindings: no thrown-away dependency"
