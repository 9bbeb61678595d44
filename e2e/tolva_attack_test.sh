#!/usr/bin/env bash
# A hostile peer against real daemons in a private network namespace, one attack per run:
#   flood  - connections full of silent streams before any admission: the daemon stays small and
#            keeps serving its own user and other peers;
#   hijack - path probes forged from another peer's address: that peer still reaches the daemon;
#   punch  - thousands of punch records: the daemon probes the named addresses only a few times;
#   forge  - a request whose unknown service name holds a line break and a fake log line: the
#            daemon's log keeps it on the line of its own warning;
#   deep   - a peer that the daemon dials answers its clipboard-history request with a record
#            nested 100,000 deep: the request fails as any unreadable answer, the daemon stays up.
#   lockout - five hosts holding more silent connections than the daemon keeps unadmitted: a
#            known device that comes back still gets its ping answered, the flood is reported
#            once, and a silent connection ends after its lifetime.
#   lockout_auth - the same with every connection inside an authentication exchange, its
#            challenge read and never answered, against a daemon that takes a password: the
#            exchanges hold no room, and a proof that does not come ends its exchange.
#   links  - a peer answers a download with a folder of 100,000 links: `vqs cp` names the first
#            hundred and counts the rest, its memory staying small.
#   list   - a peer answers a listing with 1,000,000 entries: the files tab's listing ends at its
#            limit, the application's memory staying small.
set -u
attack="$1"
tolva="$2"
testdir="$3"
attacker="$4"
vqs="${5:-}"         # links
app_real="${5:-}"    # list: the application state's program and its library
ffi_lib="${6:-}"
client="$(dirname "$0")/ctl_client.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }
reaches() {  # daemon target: the daemon's probe of the target says it is online
  local got
  got=$(req "$1" "{\"op\":\"probe\",\"peer\":\"$2\"}")
  case "$got" in *'"online":true'*) return 0 ;; esac
  echo "probe of $2 from $1: $got"
  return 1
}

case "$attack" in
flood)
  start_directory 31160
  start b 40341 乙机
  before=$(rss_kb "$pid_b")
  # One certificate, ten connections, 256 streams each announcing a 65,536-byte request.
  "$attacker" flood 127.0.0.1:40341 --conns 10 --streams 256 --hold 8 \
    >"$work/attack.out" 2>"$work/attack.err" &
  pids+=($!)
  wait_for "$work/attack.out" ready 90 || fail "attacker not ready: $(cat "$work/attack.err")"
  peak=0
  for i in $(seq 10); do
    r=$(rss_kb "$pid_b")
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.2
  done
  echo "flood: $(head -1 "$work/attack.out"); daemon RSS ${before} kB before, ${peak} kB under attack"
  [ "$peak" -lt 153600 ] || fail "daemon RSS ${peak} kB under attack"
  status=$(req b '{"op":"status"}')
  case "$status" in *'"fp"'*) ;; *) fail "status under attack: $status" ;; esac
  start a 40340 甲机
  reaches a 127.0.0.1:40341 || fail "another peer cannot reach the daemon under attack"
  ;;
hijack)
  start_directory 31161
  start a 40350 甲机
  start b 40351 乙机
  # The attacker's own connection to b, its probes sent from a's address.
  "$attacker" hijack 127.0.0.1:40351 --spoof 127.0.0.1:40350 --hold 15 \
    >"$work/attack.out" 2>"$work/attack.err" &
  pids+=($!)
  wait_for "$work/attack.out" forging 30 || fail "attacker not forging: $(cat "$work/attack.err")"
  sleep 1
  reaches a 127.0.0.1:40351 || fail "a cannot reach b while its address is forged"
  reaches b 127.0.0.1:40350 || fail "b cannot reach a while a's address is forged"
  ;;
punch)
  start_directory 31162
  start b 40361 乙机
  # 32 addresses of the attacker's, then 2,000 punch rounds in one burst.
  "$attacker" punch 127.0.0.1:40361 --port0 40400 --addrs 32 --records 2000 --hold 3 \
    >"$work/attack.out" 2>"$work/attack.err" || fail "attacker: $(cat "$work/attack.err")"
  out=$(tail -1 "$work/attack.out")
  echo "punch: $out"
  got=$(field "$out" datagrams)
  # A round a second, each of at most 16 probes; the records arrive within the first seconds.
  [ "$got" -le 160 ] || fail "the daemon sent $got datagrams to the attacker's addresses"
  ;;
forge)
  start_directory 31163
  start b 40371 乙机
  forged='2026-12-27 INFO FORGED4'
  "$attacker" record 127.0.0.1:40371 --body "{\"svc\":\"x\\n$forged\"}" \
    >"$work/attack.out" 2>"$work/attack.err" || fail "attacker: $(cat "$work/attack.err")"
  echo "forge: $(cat "$work/attack.out")"
  wait_for "$work/b.log" "unknown variant" 10 || fail "no warning for the request: $(cat "$work/b.log")"
  grep -n "^$forged" "$work/b.log" && fail "a log line starts with the attacker's text"
  grep -qF "unknown variant \`x\\n$forged\`" "$work/b.log" ||
    fail "the warning does not show the escaped text: $(grep 'unknown variant' "$work/b.log")"
  [ "$(grep -c 'unknown variant' "$work/b.log")" = 1 ] || fail "warning lines: $(grep 'unknown variant' "$work/b.log")"
  ;;
deep)
  start_directory 31164
  start a 40380 甲机
  "$attacker" serve 127.0.0.1:40381 --deep 100000 --hold 60 \
    >"$work/attack.out" 2>"$work/attack.err" &
  pids+=($!)
  wait_for "$work/attack.out" ready 30 || fail "attacker not ready: $(cat "$work/attack.err")"
  got=$(req a '{"op":"clip_history","peer":"127.0.0.1:40381","act":"list"}')
  [ "$got" = '{"ok":false,"why":"对方的回答看不懂"}' ] || fail "deep history reply: $got"
  grep -q '"served"' "$work/attack.out" || fail "the attacker served nothing: $(cat "$work/attack.out")"
  kill -0 "$pid_a" 2>/dev/null || fail "daemon a died: $(tail -5 "$work/a.log")"
  status=$(req a '{"op":"status"}')
  case "$status" in *'"fp"'*) ;; *) fail "status after the deep reply: $status" ;; esac
  ;;
lockout | lockout_auth)
  start_directory 31163
  start b 40371 乙机
  start a 40370 甲机
  B=127.0.0.1:40371
  ping_b() { timeout 10 python3 "$client" req "$work/a/tolva.sock" "{\"op\":\"ping\",\"peer\":\"$B\"}"; }
  case "$(ping_b)" in *'"ok":true'*) ;; *) fail "first ping" ;; esac
  hold_args=()
  if [ "$attack" = lockout_auth ]; then
    hold_args=(--auth 1)
    set_pw=$(req b '{"op":"settings","set":{"password":"hunter2-horse","auth":"password"}}')
    case "$set_pw" in *'"password_set":true'*) ;; *) fail "settings password: $set_pw" ;; esac
  fi
  kill "$pid_a"
  wait "$pid_a" 2>/dev/null
  # Five hosts (addresses of the namespace's loopback), eight silent connections each, every
  # one of a fresh certificate and opened again as soon as it ends: more than b keeps
  # unadmitted. A sixth host holds one and says nothing.
  for i in 2 3 4 5 6; do
    "$attacker" hold "$B" --from 127.0.0.$i --conns 8 --hold 90 "${hold_args[@]}" \
      >"$work/hold$i.out" 2>"$work/hold$i.err" &
    pids+=($!)
  done
  "$attacker" hold "$B" --from 127.0.0.7 --conns 1 --hold 90 "${hold_args[@]}" \
    >"$work/silent.out" 2>"$work/silent.err" &
  pids+=($!)
  held=0
  for i in 2 3 4 5 6; do
    wait_for "$work/hold$i.out" ready 60 || fail "attacker $i not ready: $(cat "$work/hold$i.err")"
    held=$((held + $(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["held"])' \
      "$(grep ready "$work/hold$i.out")")))
  done
  echo "lockout: the attackers held $held connections when ready"
  # a comes back while the flood goes on: its ping is answered within the bound, or within a
  # wider one on a loaded machine.
  limit=5
  load=$(cut -d' ' -f1 /proc/loadavg)
  python3 -c "import os,sys; sys.exit(0 if float(sys.argv[1]) <= os.cpu_count() else 1)" "$load" ||
    limit=15
  start a 40370 甲机
  began=$(date +%s%N)
  answered=""
  while [ $(($(date +%s%N) - began)) -lt $((limit * 1000000000)) ]; do
    case "$(ping_b)" in *'"ok":true'*) answered=1; break ;; esac
    sleep 0.2
  done
  took=$((($(date +%s%N) - began) / 1000000))
  echo "lockout: ping after the restart answered=${answered:-no} in $took ms (limit $limit s, load $load)"
  [ -n "$answered" ] || fail "the restarted device got no ping answer within $limit s"
  warnings=$(grep -c "还没被允许的连接到了上限" "$work/b.log")
  [ "$warnings" = 1 ] || fail "$warnings warnings of a full table, not one: $(grep 上限 "$work/b.log")"
  wait_for "$work/silent.out" '"closed":"太久没有被允许的请求"' 60 ||
    fail "the silent connection was not ended by its lifetime: $(cat "$work/silent.out")"
  if [ "$attack" = lockout_auth ]; then
    grep -q "秒内没收到证明" "$work/b.log" ||
      fail "no exchange ended for its missing proof: $(grep -v 'tolva::serve' "$work/b.log" | tail -5)"
  fi
  ;;
links)
  start_directory 31165
  start a 40382 甲机
  "$attacker" serve-links 127.0.0.1:40383 --count 100000 --size 1000 --hold 200 \
    >"$work/attack.out" 2>"$work/attack.err" &
  pids+=($!)
  wait_for "$work/attack.out" ready 30 || fail "attacker not ready: $(cat "$work/attack.err")"
  mkdir "$work/got"
  # The peak resident memory of the copy, in kB.
  /usr/bin/time -f %M -o "$work/cp.rss" "$vqs" --dir "$work/a" 127.0.0.1:40383 cp :/links \
    "$work/got" >"$work/cp.out" 2>"$work/cp.err"
  rc=$?
  peak=$(tail -1 "$work/cp.rss")
  echo "links: vqs cp ended with $rc, peak RSS ${peak} kB"
  [ "$rc" = 1 ] || fail "cp ended with $rc: $(tail -3 "$work/cp.err")"
  named=$(grep -c '^  跳过 l[0-9]* → t\{300\}…（符号链接，cp 不带）$' "$work/cp.err")
  [ "$named" = 100 ] || fail "$named links named"
  grep -qx '  ……还有 99900 个符号链接没列出' "$work/cp.err" || fail "no count of the rest"
  grep -qx '跳过 100000 项，没传（见上）' "$work/cp.err" || fail "total: $(tail -1 "$work/cp.err")"
  [ "$(stat -c %s "$work/cp.err")" -lt 200000 ] || fail "cp wrote $(stat -c %s "$work/cp.err") bytes"
  [ "$peak" -lt 102400 ] || fail "vqs cp peak RSS ${peak} kB"
  ;;
list)
  start_directory 31166
  start a 40384 甲机
  "$attacker" serve-list 127.0.0.1:40385 --count 1000000 --hold 200 \
    >"$work/attack.out" 2>"$work/attack.err" &
  pids+=($!)
  wait_for "$work/attack.out" ready 30 || fail "attacker not ready: $(cat "$work/attack.err")"
  QT_QPA_PLATFORM=offscreen TOLVA_FFI_LIB="$ffi_lib" /usr/bin/time -f %M -o "$work/list.rss" \
    "$app_real" list "$work/a" 127.0.0.1:40385 / >"$work/list.out" 2>"$work/list.err"
  rc=$?
  peak=$(tail -1 "$work/list.rss")
  echo "list: $(cat "$work/list.out"); peak RSS ${peak} kB"
  [ "$rc" = 0 ] || fail "listing ended with $rc: $(tail -3 "$work/list.err")"
  [ "$(cat "$work/list.out")" = "listed 100000 more" ] || fail "listing: $(cat "$work/list.out")"
  [ "$peak" -lt 409600 ] || fail "the listing's peak RSS ${peak} kB"
  kill -0 "$pid_a" 2>/dev/null || fail "daemon a died: $(tail -5 "$work/a.log")"
  ;;
*)
  fail "unknown attack $attack"
  ;;
esac
exit "$failed"
