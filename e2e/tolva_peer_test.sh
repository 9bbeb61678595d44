#!/usr/bin/env bash
# Two and three daemons in a private network namespace: approval prompts through the events
# connection, password proofs and their lock-out, the temporary password, a port forward, the
# power and wake refusals, and the connection log.
set -u
tolva="$1"
testdir="$2"
client="$(dirname "$0")/ctl_client.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

start_directory 31150

field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

start a 40320 甲机
start b 40321 乙机
B=127.0.0.1:40321

# ---- B asks its user: nobody listens, then an interface answers
req b '{"op":"settings","set":{"auth":"ask"}}' >/dev/null
got=$(req a "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"list\",\"path\":\"/\"}}")
[ "$got" = '{"ok":false,"why":"乙机 设成了每次问我，但没开界面，没人能答应","auth":"denied"}' ] ||
  fail "ask without interface: $got"
python3 "$client" first "$work/b/tolva.sock" '{"op":"events"}' 3 >"$work/events.out" &
events=$!
wait_for "$work/events.out" hello 5 || fail "no hello"
python3 "$client" req "$work/a/tolva.sock" \
  "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"list\",\"path\":\"/\"}}" >"$work/list.out" &
lister=$!
wait_for "$work/events.out" '"ev":"ask"' 10 || fail "no ask event: $(cat "$work/events.out")"
ask=$(grep '"ev":"ask"' "$work/events.out")
python3 - "$ask" <<'PY' || fail "ask event: $ask"
import json, sys
a = json.loads(sys.argv[1])
assert a["svc"] == "file" and a["secs"] == 30, a
PY
id=$(field "$ask" id)
[ "$(req b "{\"op\":\"answer\",\"id\":$id,\"allow\":true,\"remember\":false}")" = '{"ok":true}' ] ||
  fail "answer"
wait "$lister"
[ "$(head -1 "$work/list.out")" = '{"ok":true}' ] || fail "open after approval: $(head -3 "$work/list.out")"
grep -q '"end"' "$work/list.out" || fail "no listing end: $(tail -2 "$work/list.out")"
[ "$(req b "{\"op\":\"answer\",\"id\":$id,\"allow\":true,\"remember\":false}")" = \
  '{"ok":false,"why":"没有这个请求（超时了，或者别的界面答过了）"}' ] || fail "second answer"
wait "$events"
grep -q '"ev":"ask_done"' "$work/events.out" || fail "no ask_done: $(cat "$work/events.out")"

started=$(date +%s)
probe=$(req a '{"op":"probe","peer":"127.0.0.1:1"}')
case "$probe" in '{"ok":true,"online":false,"why":'*) ;; *) fail "probe: $probe" ;; esac
# The dial gives up after 8 s; the margin is for a loaded machine.
[ $(($(date +%s) - started)) -le 20 ] || fail "probe took too long"

# ---- passwords: C guesses five times, is locked out; A proves the right one
take_password b right-horse-7
start c 40322 丙机
for i in 1 2 3 4 5; do
  got=$(req c "{\"op\":\"auth\",\"peer\":\"$B\",\"password\":\"wrong-$i\"}")
  case "$got" in *'"ok":false'*'密码不对'*) ;; *) fail "wrong password $i: $got" ;; esac
done
got=$(req c "{\"op\":\"auth\",\"peer\":\"$B\",\"password\":\"right-horse-7\"}")
case "$got" in *'密码错的次数太多，过一分钟再试'*) ;; *) fail "sixth try: $got" ;; esac
prove_password a "$B" right-horse-7 "right password"

# ---- a forward through B to an echo server, and two refusals
start_echo 40400
relay=$(python3 "$client" relay "$work/a/tolva.sock" \
  "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"fwd\",\"host\":\"127.0.0.1\",\"port\":40400}}" $((64 << 20)))
[ "$(echo "$relay" | tail -1)" = same ] || fail "forward of 64 MiB: $relay"
got=$(req a "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"power\",\"action\":\"x\"}}")
case "$got" in *'乙机 是电脑，没接电源键（按电源键是 ESP32 版的功能）'*) ;; *) fail "power: $got" ;; esac

got=$(req a "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"wake\",\"target\":\"aa:bb:cc:dd:ee:ff\"}}")
case "$got" in *'发不了唤醒包：一个魔术包都没发出去（没有能发广播的网卡？）'*) ;; *) fail "wake: $got" ;; esac

# ---- the temporary password from a third daemon, used once
req b '{"op":"settings","set":{"accept_otp":true}}' >/dev/null
otp=$(field "$(req b '{"op":"status"}')" otp)
start d 40323 丁机
prove_password d "$B" "$otp" "temporary password"
[ "$(field "$(req b '{"op":"status"}')" otp)" != "$otp" ] || fail "temporary password not replaced"

# ---- the connection log after A stops
kill -INT "$pid_a"
wait "$pid_a"
sleep 1
log=$(req b '{"op":"conn_log","limit":0}')
python3 - "$log" <<'PY' || fail "conn_log: $log"
import json, sys
entries = json.loads(sys.argv[1])["entries"]
ins = [e for e in entries if e.get("dir") == "in" and "fwd" in e.get("svcs", [])]
assert ins, entries
e = ins[-1]
assert "power" in e["svcs"] and e.get("via") == ["password"], e
assert not any("ping" in x.get("svcs", []) or "auth" in x.get("svcs", []) for x in entries), entries
PY
python3 - "$work/b/connlog.jsonl" <<'PY' || fail "connlog.jsonl lines"
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    obj = json.loads(line)
    # Compact, in the log's own key order, which starts with the time.
    assert line.rstrip("\n") == json.dumps(obj, ensure_ascii=False, separators=(",", ":")), line
    assert next(iter(obj)) == "t", line
PY

[ $failed = 0 ] && echo "tolva peers: all checks passed"
exit $failed
