#!/usr/bin/env bash
# The application's QML is compiled ahead of time, and the compiler drops a read whose value is
# thrown away: a binding that names a property only to depend on it ("void X;" or "X, Y") is
# never re-evaluated when X changes. Depend on it in a real branch instead
# ("if (X === undefined) return undefined;"). Popups name the window's overlay by Templates.
#   check_qml.sh [SOURCE_DIR]
set -u
src="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
found=$(cd "$src" && grep -rnE '\bvoid[[:space:]]+[A-Za-z_][A-Za-z0-9_.]*[[:space:]]*[;,)]|return[[:space:]]+[A-Za-z_][A-Za-z0-9_.]*[[:space:]]*,' \
  --include='*.qml' app)
status=0
if [ -n "$found" ]; then
  echo "FAIL: bindings that depend on a value they throw away (compiled QML never re-evaluates them):"
  echo "$found"
  status=1
fi
# QtQuick.Controls.Basic does not export the Overlay attached type: "Overlay.overlay" is a
# ReferenceError there and the popup stays inside its parent. Templates' Overlay is the one.
found=$(cd "$src" && grep -rnE '(^|[^.A-Za-z_])Overlay\.overlay' --include='*.qml' app)
if [ -n "$found" ]; then
  echo "FAIL: Overlay.overlay without QtQuick.Templates (import QtQuick.Templates as Tpl; Tpl.Overlay.overlay):"
  echo "$found"
  status=1
fi
[ "$status" = 0 ] && echo "qml bindings: no thrown-away dependency, popups over the window"
exit "$status"
