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

# Control records.
check "ipc vpn rewritten" 0 '{"op":"vpn","peer":"42","up":true,"routes":[],"exit":false,"tun_fd":null}' '' \
  sh -c "printf '{\"op\":\"vpn\",\"peer\":\"42\",\"up\":true,\"routes\":[]}' | '$wire' read IpcReq"
check "agent info" 0 '{"req":"info"}' '' sh -c "printf '{\"req\":\"info\"} ' | '$wire' read AgentReq"

# Persisted records.
check "pw hash lower case" 0 '{"salt":"00ff","iters":7,"key":"ab"}' '' \
  sh -c "printf '{\"salt\":\"00FF\",\"iters\":7,\"key\":\"AB\"}' | '$wire' read PwHash"
check "pw hash odd" 1 '' '十六进制长度不对 at line 1 column 11' \
  sh -c "printf '{\"salt\":\"0\",\"iters\":7,\"key\":\"\"}' | '$wire' read PwHash"
check "known without name" 1 '' 'missing field `name` at line 1 column 10' \
  sh -c "printf '{\"fp\":\"a\"}' | '$wire' read Known"

# tolva-wire config: the daemon's start-up pair on a data directory.
tmproot=$(mktemp -d)
trap 'chmod -R u+rwx "$tmproot"; rm -rf "$tmproot"' EXIT
fp=0000000000000000000000000000000000000000000000000000000000000000
defaults='"port":0,"want_id":null,"advertise":[],"stun":[],"relay_via":{},"relay_policy":null,"relay_prefer":[],"allow":{},"forwards":[],"exports":[],"link":null,"joy":null,"meet_relay":false,"term_keep":null,"clip_keep":[]}'
want_loaded="{\"server\":\"rendezvous.tolva.invalid:31150\",\"server_fp\":\"$fp\",\"name\":\"wiretest\",$defaults"

expect() {  # name, condition...
  local name=$1
  shift
  if ! "$@"; then
    echo "FAIL $name"
    failed=1
  fi
}

d="$tmproot/new/data"
out=$(env COMPUTERNAME=wiretest "$wire" config "$d" 2>"$tmproot/err"); rc=$?
expect "config default exit" [ "$rc" = 0 ]
expect "config default stdout" [ "$out" = "$want_loaded" ]
printf '{\n  "accept_click": true,\n  "accept_otp": true,\n  "allow": {},\n  "auth": "password",\n  "name": "wiretest",\n  "server": "rendezvous.tolva.invalid:31150",\n  "server_fp": "%s"\n}\n' "$fp" >"$tmproot/want.json"
expect "config default file" cmp -s "$d/tolva.json" "$tmproot/want.json"
expect "config default mode" [ "$(stat -c %a "$d/tolva.json")" = 600 ]
expect "config default dir mode" [ "$(stat -c %a "$d")" = 700 ]
expect "config default no tmp" [ -z "$(find "$tmproot/new" -name '*.tmp')" ]
expect "config default log on stderr" grep -q '没有：建了默认配置' "$tmproot/err"

d="$tmproot/bad"
# Private already: the start would say so when it makes a listable one private.
mkdir -m 700 "$d"
refused() {  # name, file content, reader's message
  printf '%s' "$2" >"$d/tolva.json"
  check "$1" 1 '' "$d/tolva.json 格式不对：$3" "$wire" config "$d"
}
refused "config bom" $'\xef\xbb\xbf{"server":"s","server_fp":"f"}' 'expected value at line 1 column 1'
refused "config comment" $'{"server":"s", // x\n"server_fp":"f"}' 'key must be a string at line 1 column 16'
refused "config trailing comma" '{"server":"s","server_fp":"f",}' 'trailing comma at line 1 column 31'
refused "config port" '{"server":"s","server_fp":"f","port":70000}' \
  'invalid value: integer `70000`, expected u16 at line 1 column 42'
refused "config want_id" '{"server":"s","server_fp":"f","want_id":123}' \
  'invalid type: integer `123`, expected a string at line 1 column 43'
rm -rf "$d/tolva.json"
mkdir "$d/tolva.json"
check "config unreadable" 1 '' "读 $d/tolva.json（至少要有 server、server_fp）：Is a directory (os error 21)" \
  "$wire" config "$d"

# A retired server address moves in memory and in the file, which keeps the unknown key and is
# rewritten with sorted keys.
d="$tmproot/moved"
mkdir "$d"
printf '{"server":"198.51.100.100:31150","server_fp":"f","name":"n","zz":{"b":1,"a":[]}}' >"$d/tolva.json"
out=$("$wire" config "$d" 2>/dev/null); rc=$?
expect "config moved exit" [ "$rc" = 0 ]
expect "config moved stdout" [ "$out" = "{\"server\":\"rendezvous.tolva.invalid:31150\",\"server_fp\":\"f\",\"name\":\"n\",$defaults" ]
printf '{\n  "name": "n",\n  "server": "rendezvous.tolva.invalid:31150",\n  "server_fp": "f",\n  "zz": {\n    "a": [],\n    "b": 1\n  }\n}\n' >"$tmproot/want.json"
expect "config moved file" cmp -s "$d/tolva.json" "$tmproot/want.json"
expect "config moved no tmp" [ -z "$(find "$d" -name '*.tmp')" ]

# ... and in memory only when the file cannot be rewritten.
unwritable() {  # name, directory (prepared)
  local name=$1 dir=$2 before
  before=$(cat "$dir/tolva.json")
  out=$("$wire" config "$dir" 2>"$tmproot/err"); rc=$?
  expect "$name exit" [ "$rc" = 0 ]
  expect "$name stdout" [ "$out" = "{\"server\":\"rendezvous.tolva.invalid:31150\",\"server_fp\":\"f\",\"name\":null,$defaults" ]
  expect "$name file kept" [ "$(cat "$dir/tolva.json")" = "$before" ]
  expect "$name warning" grep -q 'tolva.json 写不回去（这次照样连新地址）：写 ' "$tmproot/err"
}
d="$tmproot/blocked"
mkdir -p "$d/tolva.json.tmp"
printf '{"server":"203.0.113.10:31150","server_fp":"f"}' >"$d/tolva.json"
unwritable "config tmp blocked" "$d"
if [ "$(id -u)" != 0 ]; then  # root ignores directory modes
  d="$tmproot/readonly"
  mkdir "$d"
  printf '{"server":"203.0.113.10:31150","server_fp":"f"}' >"$d/tolva.json"
  chmod 500 "$d"
  unwritable "config read-only dir" "$d"
fi

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "tolva-wire: all checks passed"
