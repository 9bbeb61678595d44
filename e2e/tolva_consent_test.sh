#!/usr/bin/env bash
# One Allow grants what its prompt named, between real daemons in a private network namespace: a
# device allowed to list files that asks for the desktop on the same connection raises a prompt
# naming the desktop, whose refusal keeps the files; the status lists the services the connection
# used and, without the files, the one it was refused. Once with approval alone (the request waits
# for the answer), once with approval or a password (refused at once, asked in the background).
set -u
tolva="$1"
vqs="$2"
testdir="$3"
client="$(dirname "$0")/ctl_client.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD

start_directory 31150

field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

start a 40320 甲机
A=127.0.0.1:40320
mkdir "$work/tree"
printf x >"$work/tree/only-file"
python3 "$client" first "$work/a/tolva.sock" '{"op":"events"}' 1000 >"$work/events.out" &
pids+=($!)
wait_for "$work/events.out" hello 5 || fail "no events hello"

asks() { grep -c '"ev":"ask"' "$work/events.out"; }
nth_ask() { grep '"ev":"ask"' "$work/events.out" | sed -n "$1p"; }
wait_ask() {  # n: true once the n-th prompt has been published
  local i
  for i in $(seq 300); do
    [ "$(asks)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}
answer() { req a "{\"op\":\"answer\",\"id\":$(field "$1" id),\"allow\":$2,\"remember\":false}"; }
# The prompt's service, what and label, as one line.
shown() { python3 -c 'import json,sys; a=json.loads(sys.argv[1])
print(a["svc"], a["what"], a["label"])' "$1"; }

# mode otp peer-name port computer-name desktop-refusal
check_mode() {
  local mode=$1 otp=$2 peer=$3 port=$4 computer=$5 refusal=$6 before ask got lister opener
  got=$(req a "{\"op\":\"settings\",\"set\":{\"accept_click\":true,\"accept_otp\":$otp}}")
  [ "$(field "$got" accept_click) $(field "$got" accept_otp)" = "True ${otp^}" ] ||
    fail "$mode: settings: $got"
  start "$peer" "$port" "$computer"
  before=$(asks)

  # The files: one prompt naming them, allowed.
  "$vqs" --dir "$work/$peer" "$A" ls "$work/tree" >"$work/$peer-ls.out" 2>"$work/$peer-ls.err" &
  lister=$!
  wait_ask $((before + 1)) || fail "$mode: no prompt for the listing: $(cat "$work/events.out")"
  ask=$(nth_ask $((before + 1)))
  [ "$(shown "$ask")" = "file  文件" ] || fail "$mode: the first prompt: $ask"
  [ "$(answer "$ask" true)" = '{"ok":true}' ] || fail "$mode: allowing the files"
  wait "$lister" || fail "$mode: ls after Allow: $(cat "$work/$peer-ls.out" "$work/$peer-ls.err")"
  grep -q ' only-file$' "$work/$peer-ls.out" || fail "$mode: listing: $(cat "$work/$peer-ls.out")"

  # The desktop on the same connection: a prompt of its own, refused.
  req "$peer" "{\"op\":\"open\",\"peer\":\"$A\",\"req\":{\"svc\":\"desktop\"}}" >"$work/$peer-desk.out" &
  opener=$!
  wait_ask $((before + 2)) || fail "$mode: the desktop was not asked for: $(cat "$work/$peer-desk.out")"
  ask=$(nth_ask $((before + 2)))
  [ "$(shown "$ask")" = "desktop screen 远程桌面" ] || fail "$mode: the second prompt: $ask"
  [ "$(answer "$ask" false)" = '{"ok":true}' ] || fail "$mode: refusing the desktop"
  wait "$opener"
  got=$(head -1 "$work/$peer-desk.out")
  [ "$got" = "$refusal" ] || fail "$mode: the desktop after the refusal: $got"

  # The files stay allowed, without a prompt, while the desktop's refusal is remembered.
  "$vqs" --dir "$work/$peer" "$A" ls "$work/tree" >"$work/$peer-ls.out" 2>"$work/$peer-ls.err" ||
    fail "$mode: the second ls: $(cat "$work/$peer-ls.err")"
  grep -q ' only-file$' "$work/$peer-ls.out" || fail "$mode: second listing: $(cat "$work/$peer-ls.out")"
  [ "$(asks)" = $((before + 2)) ] || fail "$mode: asked again: $(nth_ask $((before + 3)))"

  # One incoming connection of the peer: it used the files and was refused the desktop only.
  got=$(python3 - "$(req a '{"op":"status"}')" "$computer" <<'PY'
import json, sys
status, name = json.loads(sys.argv[1]), sys.argv[2]
rows = [p for p in status["peers"] if p.get("name") == name and not p.get("outgoing")]
print(len(rows), rows[0].get("svcs") if rows else None, rows[0].get("denied") if rows else None)
PY
)
  [ "$got" = "1 ['file'] ['desktop']" ] || fail "$mode: the status of the connection: $got"
}

check_mode ask false b 40321 乙机 '{"ok":false,"why":"甲机 没答应","auth":"denied"}'
check_mode both true c 40322 丙机 \
  '{"ok":false,"why":"甲机 要密码，或者等那边点「允许」","auth":"password_or_ask"}'
exit $failed
