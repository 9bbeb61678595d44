#!/usr/bin/env bash
# The README's "Two machines" steps, run as written: every line of its example that starts with
# "A$ " or "B$ " runs on that machine, two network namespaces joined by a veth with the README's
# addresses, each with a home directory of its own, after the README's first command ran the
# daemon once. The placeholders <FP> and <ID> take what the steps before them printed, and the
# passwords vqs asks for are typed on a terminal. The last step must reach B.
set -u
bin="$1"
readme="$2"
lib="$(cd "$(dirname "$0")" && pwd)"

source "$lib/netns_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR XDG_CONFIG_HOME SPDLOG_LEVEL VQS_PASSWORD DISPLAY

if [ "${TOLVA_IN_NETNS}" != root ] || ! ip netns add "rma-$$" 2>/dev/null; then
  echo "SKIP: needs root for named network namespaces"
  exit 77
fi
ip netns add "rmb-$$"
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null
      ip netns del "rma-$$" 2>/dev/null; ip netns del "rmb-$$" 2>/dev/null; rm -rf "$work"' EXIT
ip link add ra netns "rma-$$" type veth peer name rb netns "rmb-$$"
ip netns exec "rma-$$" sh -c 'ip link set lo up && ip addr add 192.168.1.10/24 dev ra &&
  ip link set ra up'
ip netns exec "rmb-$$" sh -c 'ip link set lo up && ip addr add 192.168.1.20/24 dev rb &&
  ip link set rb up'
password='a fixed password for B'

home() {  # machine: its home directory, with the checkout's build/bin in it
  local h="$work/home-${1,,}"
  mkdir -p "$h/checkout/build"
  ln -sfn "$bin" "$h/checkout/build/bin"
  echo "$h"
}
on() {  # machine command-text: runs it in that machine's namespace and home, from the checkout
  local h
  h=$(home "$1")
  ip netns exec "rm${1,,}-$$" env HOME="$h" bash -c "cd ~/checkout && exec $2"
}
# The same in the background, its pid (the program's own) added to $pids and left in $bg.
on_bg() {  # machine command-text output-file
  local h
  h=$(home "$1")
  (exec ip netns exec "rm${1,,}-$$" env HOME="$h" bash -c "cd ~/checkout && exec $2" \
    >"$3" 2>&1 </dev/null) &
  bg=$!
  pids+=($bg)
}
# On a terminal, typing the password at each prompt.
on_tty() {  # machine command-text
  local m=${1,,}
  ip netns exec "rm$m-$$" env HOME="$work/home-$m" PW="$password" CMD="cd ~/checkout && $2" \
    python3 -c '
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "-c", os.environ["CMD"]])
out = b""
while True:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    out += chunk
    if chunk.rstrip().endswith("：".encode()):
        os.write(fd, os.environ["PW"].encode() + b"\n")
sys.stdout.write(out.decode(errors="replace"))
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))'
}

# The README's first command ran the daemon once on each machine: it wrote the defaults.
for m in A B; do
  on_bg $m 'build/bin/tolva' "$work/first-$m.log"
  first=$bg
  wait_for "$work/first-$m.log" "tolva 起来了" 20 || fail "$m: first start: $(cat "$work/first-$m.log")"
  kill -INT "$first"
  wait "$first"
  [ -f "$work/home-${m,,}/.config/tolva/tolva.json" ] || fail "$m: no default tolva.json"
done

steps=$(awk '/^## Two machines/ {on = 1} on && /^```sh/ {inside = 1; next}
             inside && /^```/ {exit} inside && /^[AB]\$ / {print}' "$readme")
[ -n "$steps" ] || fail "no steps under \"## Two machines\" in $readme"
fp="" id="" n=0 last_rc=1
while IFS= read -r line; do
  n=$((n + 1))
  m=${line:0:1}
  cmd=${line:3}
  cmd=${cmd%%  #*}
  cmd=${cmd//<FP>/$fp}
  cmd=${cmd//<ID>/$id}
  out="$work/step-$n.out"
  echo "step $n on $m: $cmd"
  if [[ $cmd == *" &" ]]; then
    on_bg "$m" "${cmd% &}" "$out"
    case $cmd in
      *tolva-testdir*)
        wait_for "$out" . 10 || fail "step $n: no fingerprint: $(cat "$out")"
        fp=$(head -1 "$out")
        ;;
      *bin/tolva*) wait_for "$out" "服务器认了" 20 || fail "step $n: not registered: $(cat "$out")" ;;
    esac
    continue
  fi
  case $cmd in
    *" passwd"* | *" auth"*) on_tty "$m" "$cmd" >"$out" 2>&1 ;;
    *) on "$m" "$cmd" >"$out" 2>&1 </dev/null ;;
  esac
  last_rc=$?
  [ "$last_rc" = 0 ] || fail "step $n ($line) ended with $last_rc: $(cat "$out")"
  case $cmd in
    *"vqs status"*) id=$(head -1 "$out" | grep -oE 'ID [0-9]{9}' | cut -d' ' -f2) ;;
  esac
  last="$out"
done <<<"$steps"

[ -n "$fp" ] && [ -n "$id" ] || fail "the steps gave no fingerprint ($fp) or device ID ($id)"
case $(tail -1 <<<"$steps") in
  *"<ID> ping"*) grep -q "往返" "$last" || fail "the last ping: $(cat "$last")" ;;
  *) fail "the steps do not end with vqs <ID> ping" ;;
esac
[ "$failed" = 0 ] && echo "PASS: the README's two machines reach each other in $n steps"
exit "$failed"
