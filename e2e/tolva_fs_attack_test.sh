#!/usr/bin/env bash
# Attacks on a daemon's file-system service, against real daemons in a private network
# namespace, one per run:
#   escape  - a peer held to an export renames a link to an outside directory into the path the
#             gate checked, before its request: nothing outside the export is listed or created;
#   refused - a stranger opens hundreds of file-system streams, each announcing a 2 MiB payload
#             that never comes: the daemon's memory stays flat and it keeps serving.
set -u
attack="$1"
tolva="$2"
testdir="$3"
attacker="$4"
client="$(dirname "$0")/ctl_client.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

case "$attack" in
escape)
  start_directory 31180
  EXP="$work/export"
  OUT="$work/outside"
  mkdir -p "$EXP/x" "$OUT"
  echo inside >"$EXP/x/inside.txt"
  echo secret >"$OUT/secret.txt"
  ln -s "$OUT" "$EXP/lnk"
  mkdir -p -m 700 "$work/b"
  printf '{\n  "server": "127.0.0.1:31180",\n  "server_fp": "%s",\n  "port": 40381,\n  "exports": [{"path": "%s", "readonly": false}]\n}\n' \
    "$server_fp" "$EXP" >"$work/b/tolva.json"
  start a 40380 甲机
  start b 40381 乙机
  B=127.0.0.1:40381
  # Admitted by the temporary password with `file` off: held to the exports.
  req b '{"op":"settings","set":{"password":"right-horse-7","auth":"password","accept_otp":true,"features":{"file":false,"mount":true}}}' >/dev/null
  prove_password a "$B" "$(field "$(req b '{"op":"status"}')" otp)" "temporary password"
  out=$(python3 "$(dirname "$0")/fs_escape.py" "$work/a/tolva.sock" "$B" "$EXP" "$OUT" 20)
  echo "escape: $out"
  [ "$(field "$out" escapes)" = 0 ] || fail "the export was left: $out"
  [ "$(field "$out" served)" -gt 0 ] || fail "no request was served after the swap: $out"
  [ ! -e "$OUT/planted.txt" ] || fail "planted.txt was created outside the export"
  [ "$(ls "$OUT")" = secret.txt ] || fail "the outside directory changed: $(ls "$OUT")"
  [ -L "$EXP/lnk" ] && [ -d "$EXP/x" ] && [ ! -L "$EXP/x" ] || fail "the swap did not end as it began"
  ;;
refused)
  start_directory 31181
  start b 40383 乙机
  before=$(rss_kb "$pid_b")
  # Strangers: eight connections of eight streams (what one address may open), each refused
  # request announcing 2 MiB.
  "$attacker" fsflood 127.0.0.1:40383 --conns 8 --streams 8 --hold 8 \
    >"$work/attack.out" 2>"$work/attack.err" &
  pids+=($!)
  wait_for "$work/attack.out" ready 90 || fail "attacker not ready: $(cat "$work/attack.err")"
  peak=0
  for i in $(seq 10); do
    r=$(rss_kb "$pid_b")
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.2
  done
  streams=$(field "$(head -1 "$work/attack.out")" streams)
  echo "fsflood: $streams streams; daemon RSS ${before} kB before, ${peak} kB under attack"
  [ "$streams" -ge 64 ] || fail "only $streams streams opened: $(cat "$work/attack.out")"
  # 2 MiB a stream would be 200 MB and more; allow tens of MB for the connections themselves.
  [ $((peak - before)) -lt 65536 ] || fail "daemon RSS grew from ${before} kB to ${peak} kB"
  status=$(req b '{"op":"status"}')
  case "$status" in *'"fp"'*) ;; *) fail "status under attack: $status" ;; esac
  ;;
*)
  fail "unknown attack $attack"
  ;;
esac
exit "$failed"
