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
#   lockout_ask - strangers of two certificates per host whose requests wait on approval prompts
#            that an open interface never answers: only the connection that raised a prompt holds
#            room, and a known device that comes back is answered.
#   lockout_halfopen - hosts that never see the daemon's answers open handshakes that cannot
#            finish: they push out no finished connection, and each fresh start of a known device
#            is answered at its first ping.
#   lockout_forged - first Initials from forged source addresses: the daemon asks them to prove
#            their address and sends them fewer bytes than it receives, and each fresh start of a
#            known device is answered at its first ping.
#   serve_link - a peer answers downloads with a top link named like the user's folder (or like
#            a link the user keeps there), then a file below it: `vqs cp` and the application's
#            copy (through tolva_ffi, keeping existing files) refuse it, the user's file stays,
#            nothing appears outside the download folder.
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
  grep -qF "unknown variant \`x\\x0a$forged\`" "$work/b.log" ||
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
lockout_ask | lockout_halfopen | lockout_forged)
  start_directory 31165
  start b 40391 乙机
  start a 40390 甲机
  B=127.0.0.1:40391
  ping_b() { timeout 30 python3 "$client" req "$work/a/tolva.sock" "{\"op\":\"ping\",\"peer\":\"$B\"}"; }
  case "$(ping_b)" in *'"ok":true'*) ;; *) fail "first ping" ;; esac
  stop_a() {
    kill "$pid_a"
    wait "$pid_a" 2>/dev/null
  }
  stop_a
  counted() {  # chain rule-pattern field: the packets (1) or bytes (2) the rule matched
    iptables -L "$1" -v -x -n | awk -v pat="$2" -v f="$3" '$0 ~ pat {print $f; exit}'
  }
  wait_counted() {  # chain rule-pattern packets seconds
    local i
    for i in $(seq $(($4 * 10))); do
      [ "$(counted "$1" "$2" 1)" -ge "$3" ] 2>/dev/null && return 0
      sleep 0.1
    done
    return 1
  }
  if [ "$attack" != lockout_ask ] && ! iptables -L INPUT -n >/dev/null 2>&1; then
    echo "SKIP: no iptables here"
    exit 0
  fi
  case "$attack" in
  lockout_ask)
    req b '{"op":"settings","set":{"auth":"ask"}}' >/dev/null
    # An interface that is open and never answers.
    python3 "$client" req "$work/b/tolva.sock" '{"op":"events"}' >"$work/events.out" &
    pids+=($!)
    wait_for "$work/events.out" hello 10 || fail "no events hello"
    # Four hosts, two certificates each, four connections per certificate: every connection
    # asks for a listing that only the host's user may allow.
    for i in 2 3 4 5; do
      "$attacker" hold "$B" --from 127.0.0.$i --conns 8 --certs 2 --ask 1 --hold 90 \
        >"$work/hold$i.out" 2>"$work/hold$i.err" &
      pids+=($!)
    done
    for i in 2 3 4 5; do
      wait_for "$work/hold$i.out" ready 60 || fail "attacker $i not ready: $(cat "$work/hold$i.err")"
    done
    asks=0
    for i in $(seq 600); do
      asks=$(grep -c '"ev":"ask"' "$work/events.out")
      [ "$asks" -ge 8 ] && break
      sleep 0.1
    done
    echo "lockout_ask: $asks prompts pending before the known device comes back"
    [ "$asks" -ge 8 ] || fail "only $asks prompts were raised"
    # The prompts last 30 s: the device must be answered while they are pending.
    rounds=1
    limit=20
    ;;
  lockout_halfopen)
    # Twelve hosts that drop everything sent to them, eight dials each, each dial tried again as
    # soon as it fails.
    iptables -A INPUT -d 127.0.2.0/24 -j DROP
    for i in $(seq 12); do
      "$attacker" hold "$B" --from 127.0.2.$i --conns 8 --hold 120 \
        >"$work/hold$i.out" 2>"$work/hold$i.err" &
      pids+=($!)
    done
    wait_counted INPUT "127.0.2.0/24" 200 60 ||
      fail "the daemon answered the hosts $(counted INPUT "127.0.2.0/24" 1) times"
    rounds=4
    limit=30
    ;;
  lockout_forged)
    iptables -A INPUT -p udp -s 127.0.1.0/24 --dport 40391
    iptables -A OUTPUT -p udp -d 127.0.1.0/24 --sport 40391
    "$attacker" initials "$B" --spoof 127.0.1.1:30000 --addrs 200 --pause 50 --hold 120 \
      >"$work/initials.out" 2>"$work/initials.err" &
    pids+=($!)
    wait_for "$work/initials.out" forging 30 || fail "attacker not forging: $(cat "$work/initials.err")"
    wait_counted INPUT "127.0.1.0/24" 100 60 ||
      fail "only $(counted INPUT "127.0.1.0/24" 1) forged Initials arrived"
    rounds=4
    limit=30
    ;;
  esac
  # Each start of the known device: its first ping is answered, within a bound generous for a
  # loaded machine.
  for round in $(seq "$rounds"); do
    start a 40390 甲机
    began=$(date +%s%N)
    got=$(timeout "$limit" python3 "$client" req "$work/a/tolva.sock" \
      "{\"op\":\"ping\",\"peer\":\"$B\"}")
    took=$((($(date +%s%N) - began) / 1000000))
    echo "$attack: round $round, the first ping after the start: $got in $took ms"
    case "$got" in *'"ok":true'*) ;; *) fail "round $round: the restarted device got no answer: $got" ;; esac
    [ "$round" = "$rounds" ] || stop_a
  done
  case "$attack" in
  lockout_ask)
    grep -q "问界面" "$work/b.log" || fail "no prompt in b's log"
    ;;
  lockout_forged)
    rx=$(counted INPUT "127.0.1.0/24" 2)
    tx=$(counted OUTPUT "127.0.1.0/24" 2)
    echo "lockout_forged: the daemon received $rx bytes from the forged addresses and sent $tx"
    [ "$tx" -lt "$rx" ] || fail "the daemon sent $tx bytes toward forged addresses for $rx received"
    ;;
  esac
  ;;
serve_link)
  start_directory 31165
  start a 40390 甲机
  "$attacker" serve-link 127.0.0.1:40391 --hold 100 >"$work/attack.out" 2>"$work/attack.err" &
  pids+=($!)
  wait_for "$work/attack.out" ready 30 || fail "attacker not ready: $(cat "$work/attack.err")"
  dl="$work/dl"
  mkdir -p "$dl/Documents" "$work/outside"
  printf mine >"$dl/Documents/notes.txt"
  ln -s ../outside "$dl/projects"
  refused="顶层是符号链接，后面不该还有 notes.txt"
  for name in Documents projects; do
    out=$("$vqs" --dir "$work/a" 127.0.0.1:40391 cp ":$name" "$dl" 2>&1) &&
      fail "cp of $name succeeded: $out"
    echo "serve_link: cp of $name: $out"
    case "$out" in *"$refused"*) ;; *) fail "cp of $name: $out" ;; esac
  done
  if [ -n "$ffi_lib" ]; then
    for name in Documents projects; do
      # The application's download into the same folder, its files kept.
      got=$(python3 - "$ffi_lib" "$work/a" 127.0.0.1:40391 "$name" "$dl" <<'PY' 2>&1
import ctypes, json, sys, threading
lib = ctypes.CDLL(sys.argv[1])
EVENT = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64, ctypes.c_char_p, ctypes.c_int64)
last, ended = [], threading.Event()
def on(user, copy, text, n):
    event = json.loads(ctypes.string_at(text, n))
    if "error" in event or "done" in event:
        last.append(event)
        ended.set()
callback = EVENT(on)
lib.tolva_copy_start.restype = ctypes.c_int64
lib.tolva_copy_start.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p,
                                 ctypes.c_char_p, ctypes.c_int32, EVENT, ctypes.c_void_p,
                                 ctypes.c_char_p, ctypes.c_int32]
err = ctypes.create_string_buffer(512)
h = lib.tolva_copy_start(sys.argv[2].encode(), sys.argv[3].encode(), 0, sys.argv[4].encode(),
                         sys.argv[5].encode(), 1, callback, None, err, 512)
assert h > 0, err.value
assert ended.wait(60), "no last event"
lib.tolva_copy_free(ctypes.c_int64(h))
print(json.dumps(last[0], ensure_ascii=False))
PY
      )
      echo "serve_link: app copy of $name: $got"
      case "$got" in *"\"error\": \"$refused"*) ;; *) fail "app copy of $name: $got" ;; esac
    done
  else
    echo "no application copy: no tolva_ffi library given"
  fi
  [ "$(cat "$dl/Documents/notes.txt")" = mine ] || fail "the user's file now holds $(cat "$dl/Documents/notes.txt")"
  [ -z "$(ls -A "$work/outside")" ] || fail "written outside the download folder: $(ls -A "$work/outside")"
  [ "$(ls -A "$dl" | tr '\n' ' ')" = "Documents projects " ] || fail "the download folder holds: $(ls -A "$dl")"
  [ "$(ls -A "$dl/Documents")" = notes.txt ] || fail "Documents holds: $(ls -A "$dl/Documents")"
  grep -q '"served"' "$work/attack.out" || fail "the attacker served nothing: $(cat "$work/attack.out")"
  ;;
*)
  fail "unknown attack $attack"
  ;;
esac
exit "$failed"
