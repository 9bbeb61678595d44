#!/usr/bin/env bash
# Writes the daemon's link order file: the functions of the binary that run while it starts and
# idles, as bench/idle.sh runs it, under callgrind, by their link names. The link lays them out
# side by side, so an idle daemon faults in a few pages of its text instead of most of it.
# Usage: bench/idle_order.sh BUILD_DIR [OUT]   (tolva/idle.order unless given)
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
out="${2:-$here/../tolva/idle.order}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
TOLVA_IDLE_WRAP="valgrind --tool=callgrind --demangle=no --callgrind-out-file=$work/cg.out" \
  bash "$here/idle.sh" "$build" 20
# fn= lines name a function whose cost follows; ob= says which object it is in. Names are given
# once in full, then by their number in parentheses.
python3 - "$work/cg.out" >"$out" <<'PY'
import re, sys
names = {"ob": {}, "fn": {}}
ob = None
ran = set()
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"(c?)(ob|fn)=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
    if not m:
        continue
    callee, kind, num, name = m.groups()
    if name:
        names[kind][num] = name
    if callee:
        continue
    if kind == "ob":
        ob = names["ob"][num]
    elif ob.endswith("/bin/tolva") and not names["fn"][num].startswith(("0x", "(")):
        ran.add(names["fn"][num])
for f in sorted(ran):
    print(f)
PY
echo "$(wc -l <"$out") functions in $out"
