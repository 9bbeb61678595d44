#!/usr/bin/env bash
# The desktop application names control requests and records only through their declarations
# (tolva/core/ipc.hpp, vq-net's records): no "op" or "cmd" member written by hand in app/, and no
# hand-built {"t", ...} record either. Tests and the stand-in daemon (app/tests/, app/stub/) speak
# the wire as text on purpose.
#   check_app_records.sh [SOURCE_DIR]
set -u
src="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
[ -d "$src/app" ] || { echo "FAIL: no $src/app" >&2; exit 1; }

# Lines that name a member "op" or "cmd" for something other than a record, as "file:text".
allowed_ops=(
  'app/session/forward_tab.cpp:{"cmd", command.line()}'
)
# A text's placeholder named t.
allowed_records=(
  'app/session/desktop_tab.cpp:{{"t", durationText('
)

sources() {
  (cd "$src" && find app \( -path app/tests -o -path app/stub \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print | sort)
}

# grep -n hits of a pattern in the sources, as "file:line:text", less those the named list allows.
hits() {
  local pattern=$1
  local -n allowed=$2
  sources | (cd "$src" && xargs -r grep -nHE -- "$pattern") | while IFS= read -r hit; do
    local file=${hit%%:*} ok=0 a
    for a in "${allowed[@]}"; do
      [ "${a%%:*}" = "$file" ] && [[ "$hit" == *"${a#*:}"* ]] && ok=1
    done
    [ "$ok" -eq 0 ] && printf '%s\n' "$hit"
  done
}

status=0
ops=$(hits '"(op|cmd)"' allowed_ops)
if [ -n "$ops" ]; then
  echo "FAIL: app/ writes a request member \"op\" or \"cmd\" by hand (build tolva::IpcReq or the record instead):" >&2
  echo "$ops" >&2
  status=1
else
  echo "app records: no \"op\" or \"cmd\" member written by hand in app/"
fi

records=$(hits '\{[[:space:]]*"t"[[:space:]]*,|\[[[:space:]]*"t"[[:space:]]*\][[:space:]]*=[^=]' allowed_records)
if [ -n "$records" ]; then
  echo "FAIL: app/ builds a {\"t\", ...} record by hand (use vq-net's record instead):" >&2
  echo "$records" >&2
  status=1
else
  echo "app records: no {\"t\", ...} record built by hand in app/"
fi
exit "$status"
