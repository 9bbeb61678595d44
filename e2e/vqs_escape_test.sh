#!/usr/bin/env bash
# A peer's text reaches the user's terminal and the logs with its controls written out: file
# names that set the window title, clear the screen, put text on the clipboard (OSC 52) or break
# the line, through `vqs sync --dry-run` both ways; a LAN beacon's id and name (anyone on the
# LAN) through `vqs status`, the name cut; a device name with the same bytes through `vqs status`,
# `vqs <ID> ping` and the connection log; a reason from the peer through "vqs：". No output and
# no log line holds a raw control byte, and `vqs config name` and the settings request refuse a
# name that holds one.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
lib="$(cd "$(dirname "$0")" && pwd)"
client="$lib/ctl_client.py"

source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD

vqs_a() { "$vqs" --dir "$work/a" "$@"; }
# Fails naming every line of the files that holds a control character (C0 but the line feed,
# DEL, C1) or a direction mark.
no_raw() {  # what file...
  local what=$1
  shift
  python3 - "$@" >"$work/raw.out" <<'PY'
import re, sys
bad = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]")
found = False
for name in sys.argv[1:]:
    text = open(name, "rb").read().decode("utf-8", "surrogateescape")
    for n, line in enumerate(text.split("\n"), 1):
        if bad.search(line) or re.search("[\udc80-\udcff]", line):
            print("%s:%d: %r" % (name, n, line))
            found = True
sys.exit(1 if found else 0)
PY
  [ $? = 0 ] || fail "$what: raw controls: $(cat "$work/raw.out")"
}
has() {  # what file line: the file holds the line exactly
  grep -qxF -- "$3" "$2" || fail "$1: no line '$3' in: $(cat "$2")"
}

# The hostile bytes: a window title, a cleared screen, a carriage return, a line feed, a
# clipboard write of "echo pwned", and a right-to-left override.
title=$'\e]0;pwned\a'
clear=$'\e[2J'
osc52=$'\e]52;c;ZWNobyBwd25lZA==\a'
hostile="x${title}${clear}"$'\r\n'"${osc52}"$'\u202e'"z"
shown='x\x1b]0;pwned\x07\x1b[2J\x0d\x0a\x1b]52;c;ZWNobyBwd25lZA==\x07\u{202e}z'

start_directory 31190

# ---- the LAN list: a beacon's claimed id and name (300 characters) are shown escaped, cut
start a 40390 甲机
python3 - "$hostile" "$work/beacons.stop" <<'PY' &
import json, os, socket, sys, time
name = sys.argv[1] + "长" * 300
beacon = {"t": "tolva", "id": "9\x1b[2J", "fp": "%064x" % 7, "name": name, "port": 40399}
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
while not os.path.exists(sys.argv[2]):
    s.sendto(json.dumps(beacon).encode(), ("127.0.0.1", 31161))
    time.sleep(0.2)
PY
pids+=($!)
for i in $(seq 150); do
  vqs_a status >"$work/status_lan.out" 2>&1
  grep -q 局域网里 "$work/status_lan.out" && break
  sleep 0.2
done
cut_name="$shown$(python3 -c 'import sys; print("长" * (120 - len(sys.argv[1])), end="")' "$hostile")"
has "status LAN" "$work/status_lan.out" "  局域网里：9\x1b[2J（$cut_name）127.0.0.1:40399"
no_raw "status LAN" "$work/status_lan.out"
vqs_a status --json >"$work/status_lan.json" 2>&1
python3 - "$work/status_lan.json" "$hostile" <<'PY' || fail "status --json LAN name: $(cat "$work/status_lan.json")"
import json, sys
lan = json.load(open(sys.argv[1]))["lan"]
# Cut to 120 characters; the bytes kept as they came.
sys.exit(0 if lan and lan[0]["name"] == (sys.argv[2] + "长" * 300)[:120] else 1)
PY
: >"$work/beacons.stop"

# ---- a device name with the same bytes: status, ping and the connection log
start b 40391 "$hostile"
B=127.0.0.1:40391
take_password b escape-pass-7
VQS_PASSWORD=escape-pass-7 vqs_a "$B" auth 2>"$work/auth.err" || {
  fail "auth: $(cat "$work/auth.err")"
  exit 1
}
vqs_a "$B" ping >"$work/ping.out" 2>&1 || fail "ping: $(cat "$work/ping.out")"
vqs_a status >"$work/status.out" 2>&1 || fail "status: $(cat "$work/status.out")"
"$vqs" --dir "$work/b" status >"$work/status_b.out" 2>&1 || fail "status b: $(cat "$work/status_b.out")"
vqs_a log >"$work/connlog.out" 2>&1 || fail "log: $(cat "$work/connlog.out")"
grep -q "^$B（" "$work/ping.out" || fail "ping: $(cat "$work/ping.out")"
grep -q "^本机 x" "$work/status_b.out" || fail "status of b: $(cat "$work/status_b.out")"
no_raw "ping, status, log" "$work/ping.out" "$work/status.out" "$work/status_b.out" \
  "$work/connlog.out"

# ---- the peer's file names through sync --dry-run, both ways and with --delete
far="$work/far"
mkdir -p "$far" "$work/near" "$work/empty"
for n in "t${title}" "c${clear}" $'r\rx' $'n\nx' "o${osc52}" $'invoice\u202etxt.sh'; do
  printf 1 >"$far/$n"
done
vqs_a "$B" sync --dry-run ":$far" "$work/near" >"$work/pull.out" 2>"$work/pull.err" ||
  fail "sync pull: $(cat "$work/pull.err")"
vqs_a "$B" sync --delete --dry-run "$work/empty" ":$far" >"$work/delete.out" 2>"$work/delete.err" ||
  fail "sync delete: $(cat "$work/delete.err")"
for n in 't\x1b]0;pwned\x07' 'c\x1b[2J' 'r\x0dx' 'n\x0ax' 'o\x1b]52;c;ZWNobyBwd25lZA==\x07' \
  'invoice\u{202e}txt.sh'; do
  has "sync pull" "$work/pull.out" "传 $n"
  has "sync delete" "$work/delete.out" "删 $n"
done
[ "$(wc -l <"$work/pull.out")" = 6 ] || fail "sync pull lines: $(cat "$work/pull.out")"
[ "$(wc -l <"$work/delete.out")" = 6 ] || fail "sync delete lines: $(cat "$work/delete.out")"
[ -z "$(ls -A "$work/near")" ] && [ "$(find "$far" -mindepth 1 -printf x | wc -c)" = 6 ] ||
  fail "a dry run changed files"
no_raw "sync" "$work/pull.out" "$work/pull.err" "$work/delete.out" "$work/delete.err"

# ---- a reason from the peer: its text is escaped on the "vqs：" line
vqs_a "$B" ls "$far/gone${title}" >"$work/ls.out" 2>"$work/ls.err"
[ $? = 255 ] || fail "ls of a missing folder: $(cat "$work/ls.err")"
grep -qF 'gone\x1b]0;pwned\x07' "$work/ls.err" || fail "ls reason: $(cat "$work/ls.err")"
no_raw "ls reason" "$work/ls.err"

# ---- a name with controls is refused, on the command line and by the settings request
refusal="名字里不能有控制字符（换行、Esc 这类）或改文字方向的字符"
vqs_a config name "a${title}" >"$work/name.out" 2>"$work/name.err"
[ $? = 255 ] || fail "config name: $(cat "$work/name.out" "$work/name.err")"
has "config name" "$work/name.err" "vqs：$refusal"
got=$(req a '{"op":"settings","set":{"name":"a\u202eb","port":40390}}')
[ "$got" = "{\"ok\":false,\"why\":\"$refusal\"}" ] || fail "settings name: $got"
vqs_a config name 甲机二号 2>"$work/name_ok.err" || fail "config name: $(cat "$work/name_ok.err")"

no_raw "daemon logs" "$work/a.log" "$work/b.log"

[ $failed = 0 ] && echo "escaped outside text: all checks passed"
exit $failed
