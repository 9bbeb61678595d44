#!/usr/bin/env bash
# tolva-wire from the outside: exit codes, standard output and the reader's exact texts.
set -u
wire="$1"
failed=0

check() {  # name, expected exit, expected stdout, expected stderr, command...
  local name=$1 want_rc=$2 want_out=$3 want_err=$4
  shift 4
  local out err rc
  out=$("$@" 2>/tmp/tolva_wire_err.$$); rc=$?
  err=$(cat /tmp/tolva_wire_err.$$); rm -f /tmp/tolva_wire_err.$$
  if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ] || [ "$err" != "$want_err" ]; then
    echo "FAIL $name: rc=$rc out=[$out] err=[$err]"
    failed=1
  fi
}

read_req() { printf '%s' "$1" | "$wire" read Req; }
check "desktop defaults" 0 '{"svc":"desktop","display":"","view_only":false,"fps":0,"max_width":0}' '' \
  read_req '{"svc":"desktop"}'
check "unknown service" 1 '' \
  'unknown variant `Shell`, expected one of `shell`, `pty`, `term`, `fwd`, `get`, `put`, `clip`, `vpn`, `fs`, `gui`, `spawn`, `desktop`, `link`, `joy`, `audio`, `present`, `meet`, `ping`, `list`, `rm`, `auth`, `web`, `serial`, `usb`, `wake`, `power` at line 1 column 14' \
  read_req '{"svc":"Shell"}'
check "missing field" 1 '' 'missing field `term`' read_req '{"svc":"pty","cols":80,"rows":24}'
check "resp position" 1 '' 'missing field `ok` at line 1 column 11' \
  sh -c "printf '{\"why\":\"x\"}' | '$wire' read Resp"
check "unknown type" 1 '' "$("$wire" read Nope 2>&1 >/dev/null)" sh -c "echo '{}' | '$wire' read Nope"
check "round trip" 0 "$(printf '{"svc":"ping"}\n{"ok":true}')" '' \
  sh -c "'$wire' frame '{\"svc\":\"ping\"}' '{\"ok\":true}' | '$wire' unframe"
check "too large" 1 '' '消息太大：65537 字节' sh -c "printf '\000\001\000\001' | '$wire' unframe"
check "early eof" 1 '' 'early eof' sh -c "printf '\000\000\000\011{}' | '$wire' unframe"
check "clean end" 0 '' '' sh -c "printf '\000\000' | '$wire' unframe"
check "bad body" 1 '' 'EOF while parsing a value at line 1 column 0' \
  sh -c "printf '\000\000\000\000' | '$wire' unframe"
check "usage" 1 '' "$("$wire" 2>&1)" "$wire" bogus

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "tolva-wire: all checks passed"
