#!/usr/bin/env bash
# The README's command blocks, run as written. Every line of a block from "## Two machines" on
# that starts with "A$ " or "B$ " runs on that machine: two network namespaces joined by a veth
# with the README's addresses, each with a mount namespace, a home directory, an X screen and a
# copy of the checkout's README.md and docs/ of its own, after the README's first command ran the
# daemon once (the first block itself is scripts/test.sh's, which CI runs). The placeholders
# <FP> and <ID> take what the steps before them printed, the passwords vqs asks for are typed on
# a terminal, and `sudo ` is dropped (the test runs as root). Every line must end with 0; after
# each section its effect is checked:
# - Two machines: the last ping reaches B.
# - The desktop app: its window shows on A's screen; the viewer's address serves its page.
# - Files: the copies, the sync and the file sent arrive byte for byte, the mount lists what the
#   sync wrote, and the umount ends it.
# - Clipboard: the text set on B's clipboard comes back, and is on B's X screen.
# - Terminal: the command ran on B; on a terminal, what A types runs in B's shell.
# - Forwards: B's page comes through the forward and not after the unforward; the VPN's ping
#   answers and down removes A's adapter.
# - USB: both listings answer (no devices needed).
# - MCP: the JSON block is a configuration that runs `vqs mcp`; initialize and tools/list answer.
# - The system service: `tolva service status` answers. `service install` and `uninstall` do not
#   run: they write this machine's /etc and need systemd as PID 1 (see
#   tolva_service_systemd_test.sh and tolva_service_test.sh).
# Lines are skipped, with a message, where the machine lacks what they need: /dev/fuse for the
# mount, /dev/net/tun for the VPN, Xvfb and xdotool for the app and the clipboard.
set -u
bin="$1"
readme="$2"
lib="$(cd "$(dirname "$0")" && pwd)"

source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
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
started=$(date +%s)

# Each machine is the namespaces of a process that only holds them: what one command mounts,
# the next one sees.
declare -A holder
for m in A B; do
  ip netns exec "rm${m,,}-$$" sleep infinity &
  holder[$m]=$!
  pids+=($!)
  for i in $(seq 100); do
    [ "$(readlink "/proc/${holder[$m]}/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
    sleep 0.1
  done
  h="$work/home-${m,,}"
  mkdir -p "$h/checkout/build" "$work/run-${m,,}"
  chmod 700 "$work/run-${m,,}"
  ln -sfn "$bin" "$h/checkout/build/bin"
  cp "$readme" "$h/checkout/README.md"
  cp -r "$(dirname "$readme")/docs" "$h/checkout/docs"
done
has_fuse=0
[ -c /dev/fuse ] && has_fuse=1
has_tun=0
ip netns exec "rma-$$" sh -c 'exec 3<>/dev/net/tun' 2>/dev/null &&
  ip netns exec "rmb-$$" sh -c 'exec 3<>/dev/net/tun' 2>/dev/null && has_tun=1

# The command that runs in a machine's namespaces, with its home, screen and runtime directory.
mach() {  # machine: sets the array $mach
  local m=$1 d=""
  eval "d=\$display_${m,,}"
  mach=(nsenter -t "${holder[$m]}" -n -m -- env HOME="$work/home-${m,,}"
    XDG_RUNTIME_DIR="$work/run-${m,,}" ${d:+DISPLAY=$d})
}
in_machine() {  # machine command...
  mach "$1"
  shift
  "${mach[@]}" "$@"
}
on() {  # machine command-text: runs it from the checkout
  in_machine "$1" bash -c "cd ~/checkout && $2"
}
# The same in the background, its pid (the program's own) added to $pids and left in $bg.
on_bg() {  # machine command-text output-file
  mach "$1"
  (exec "${mach[@]}" bash -c "cd ~/checkout && exec $2" </dev/null >"$3" 2>&1) &
  bg=$!
  pids+=($bg)
}
# A machine's X screen runs in its network namespace: its clients reach it there, never another
# test's screen of the same number.
display_a="" display_b=""
start_screen() {  # machine
  local m=${1,,} i
  xvfb_start_lock
  mach "$1"
  "${mach[@]}" Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp -noreset 3>"$work/display-$m" \
    >"$work/xvfb-$m.log" 2>&1 9>&- &
  pids+=($!)
  for i in $(seq 100); do
    [ -s "$work/display-$m" ] && break
    sleep 0.1
  done
  xvfb_start_unlock
  eval "display_$m=:$(head -1 "$work/display-$m")"
  [ "$(in_machine "$1" xdotool getdisplaygeometry 2>/dev/null)" = "800 600" ] || {
    echo "FAIL Xvfb did not start on $1: $(cat "$work/xvfb-$m.log")"
    exit 1
  }
}
x=0
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  start_screen A
  start_screen B
  x=1
fi

# On a terminal, typing the password at each prompt and, once the program wrote something,
# $TYPE if set.
on_tty() {  # machine command-text
  in_machine "$1" env PW="$password" TYPE="${TYPE:-}" CMD="cd ~/checkout && $2" python3 -c '
import os, pty, signal, sys
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "-c", os.environ["CMD"]])
signal.signal(signal.SIGALRM, lambda *_: os.kill(pid, signal.SIGKILL))
signal.alarm(60)
out, typed = b"", not os.environ["TYPE"]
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
    elif not typed:
        os.write(fd, os.environ["TYPE"].encode())
        typed = True
sys.stdout.write(out.decode(errors="replace"))
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))'
}
# The output file of the last step whose command matches the glob.
declare -A outs
order=()
out_of() {  # glob
  local k f=/nonexistent
  for k in "${order[@]}"; do
    # shellcheck disable=SC2053
    [[ $k == $1 ]] && f=${outs[$k]}
  done
  echo "$f"
}
home_a="$work/home-a" home_b="$work/home-b"
same() {  # what file-a file-b
  cmp -s "$2" "$3" || fail "$1: $2 and $3 differ"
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

# Every block from "## Two machines" on, a line each: section, kind ("sh" or "json"), text.
python3 - "$readme" >"$work/blocks.tsv" <<'PY' || fail "the README's blocks: $(cat "$work/blocks.tsv")"
import sys
section, on, lang = None, False, None
for line in open(sys.argv[1], encoding="utf-8").read().splitlines():
    if lang is None and line.startswith("#"):
        section = line.lstrip("#").strip()
        on = on or section == "Two machines"
    elif line.startswith("```"):
        if lang is not None:
            if lang == "json":
                print(f"{section}\tjson\t{' '.join(body)}")
            lang = None
        elif on:
            lang, body = line[3:].strip(), []
    elif lang == "json":
        body.append(line.strip())
    elif lang is not None and line.strip():
        if lang != "sh" or not (line.startswith("A$ ") or line.startswith("B$ ")):
            print(f"a line outside A$/B$ in section {section!r}: {line}")
            sys.exit(1)
        print(f"{section}\tsh\t{line}")
PY
grep -q $'^Two machines\tsh\t' "$work/blocks.tsv" || fail "no steps under \"## Two machines\""

# A reason to leave the line out, where this machine lacks what it needs.
skip_reason() {  # section command
  case $2 in
    *"tolva service install"* | *"tolva service uninstall"*)
      echo "it installs the service on this machine (needs systemd as PID 1)" ;;
    *" mount :"* | *"ls ~/b-home"* | *"vqs mount" | *"vqs umount"*)
      [ $has_fuse = 1 ] || echo "no /dev/fuse here" ;;
    *" vpn "* | *"ping -c 1 10.77."*) [ $has_tun = 1 ] || echo "no /dev/net/tun here" ;;
    *bin/tolva-app*) [ -x "$bin/tolva-app" ] || echo "tolva-app is not built" ;;
  esac
  case $1 in
    "The desktop app" | Clipboard) [ $x = 1 ] || echo "no Xvfb and xdotool here" ;;
  esac
}

check_section() {  # section: the effect of its block
  local f why
  why=$(skip_reason "$1" "")
  if [ -n "$why" ]; then
    echo "not checked ($why): $1"
    return 0
  fi
  case $1 in
    "Two machines")
      grep -q "往返" "$(out_of "*<ID> ping")" || fail "the quick start's ping: $(cat "$(out_of "*<ID> ping")")"
      ;;
    "The desktop app")
      f=$(out_of "*<ID> desktop --no-open")
      url=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/[^ ]*' "$f" | head -1)
      [ -n "$url" ] || fail "desktop gave no address: $(cat "$f")"
      in_machine A curl -sf "$url" -o "$work/viewer.html" || fail "the viewer's page at $url"
      grep -qi "<html" "$work/viewer.html" || fail "the viewer's page: $(head -c 300 "$work/viewer.html")"
      ;;
    "Files, sync and mounts")
      grep -q checkout "$(out_of "*<ID> ls")" || fail "ls of B's home: $(cat "$(out_of "*<ID> ls")")"
      same "cp to B" "$home_a/checkout/README.md" "$home_b/README-from-A.md"
      same "cp from B" "$home_a/checkout/README.md" "$home_a/checkout/README-back.md"
      diff -r "$home_a/checkout/docs" "$home_b/docs-from-A" >/dev/null || fail "sync: $(diff -r "$home_a/checkout/docs" "$home_b/docs-from-A" | head -5)"
      same "send" "$home_a/checkout/README.md" "$home_b/Downloads/README.md"
      if [ $has_fuse = 1 ]; then
        grep -qx layout.md "$(out_of "ls ~/b-home/docs-from-A")" || fail "ls through the mount: $(cat "$(out_of "ls ~/b-home/docs-from-A")")"
        grep -q b-home "$(out_of "*vqs mount")" || fail "vqs mount: $(cat "$(out_of "*vqs mount")")"
        in_machine A mountpoint -q "$home_a/b-home" && fail "still mounted after umount"
      fi
      ;;
    Clipboard)
      [ "$(cat "$(out_of "*<ID> clip")")" = "copied on A" ] || fail "clip: $(cat "$(out_of "*<ID> clip")")"
      if command -v xclip >/dev/null; then
        f=$(in_machine B timeout 5 xclip -selection clipboard -o 2>&1)
        [ "$f" = "copied on A" ] || fail "B's screen's clipboard: $f"
      fi
      ;;
    Terminal)
      grep -qx README-from-A.md "$(out_of "*<ID> shell -c*")" || fail "shell -c: $(cat "$(out_of "*<ID> shell -c*")")"
      grep -q "typed on A 42" "$(out_of "*<ID> shell")" || fail "shell on a terminal: $(cat "$(out_of "*<ID> shell")")"
      ;;
    "Forwards, VPN and exit node")
      same "curl through the forward" "$home_b/checkout/README.md" "$(out_of "curl -s http://127.0.0.1:8080/*")"
      in_machine A curl -s -m 5 http://127.0.0.1:8080/ >/dev/null && fail "the forward answers after unforward"
      if [ $has_tun = 1 ]; then
        for i in $(seq 100); do
          in_machine A ip link show tolva >/dev/null 2>&1 || break
          sleep 0.1
        done
        in_machine A ip link show tolva >/dev/null 2>&1 && fail "A's adapter tolva after vpn down"
      fi
      ;;
    USB) ;;  # the listings answered; this machine may have no devices
    "MCP for AI tools")
      python3 -c 'import json, os, sys
c = json.loads(sys.argv[1])["mcpServers"]["tolva"]
sys.exit(not (os.path.basename(c["command"]) == "vqs" and c["args"] == ["mcp"]))' "$mcp_json" ||
        fail "the MCP configuration: $mcp_json"
      f=$(out_of "printf *| build/bin/vqs mcp")
      python3 -c 'import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert lines[0]["id"] == 1 and "serverInfo" in lines[0]["result"], lines[0]
names = [t["name"] for t in lines[1]["result"]["tools"]]
assert lines[1]["id"] == 2 and "shell" in names and "copy" in names, names' "$f" ||
        fail "vqs mcp: $(cat "$f")"
      ;;
    "The system service")
      grep -q "^服务：" "$(out_of "*tolva service status")" || fail "service status: $(cat "$(out_of "*tolva service status")")"
      ;;
    *) fail "no check for the section \"$1\"" ;;
  esac
  echo "checked: $1"
}

fp="" id="" n=0 section="" checked=()
while IFS=$'\t' read -r sec kind line; do
  if [ "$sec" != "$section" ]; then
    [ -n "$section" ] && check_section "$section" && checked+=("$section")
    section=$sec
  fi
  if [ "$kind" = json ]; then
    mcp_json=$line
    continue
  fi
  n=$((n + 1))
  m=${line:0:1}
  cmd=${line:3}
  cmd=${cmd%%  #*}
  pattern=$cmd
  cmd=${cmd#sudo }
  cmd=${cmd//<FP>/$fp}
  cmd=${cmd//<ID>/$id}
  out="$work/step-$n.out"
  outs[$pattern]=$out
  order+=("$pattern")
  why=$(skip_reason "$sec" "$cmd")
  if [ -n "$why" ]; then
    echo "step $n on $m skipped ($why): $cmd"
    : >"$out"
    continue
  fi
  echo "step $n on $m: $cmd"
  if [[ $cmd == *" &" ]]; then
    on_bg "$m" "${cmd% &}" "$out"
    case $cmd in
      *tolva-testdir*)
        wait_for "$out" . 10 || fail "step $n: no fingerprint: $(cat "$out")"
        fp=$(head -1 "$out")
        ;;
      *bin/tolva-app*)
        # One search that finds it is enough: a search can fail while the program still makes
        # and drops windows of its own.
        shown=0
        for i in $(seq 300); do
          in_machine A xdotool search --onlyvisible --name '^tolva$' >/dev/null 2>&1 && shown=1 && break
          sleep 0.1
        done
        [ $shown = 1 ] || fail "step $n: no window of tolva-app: $(cat "$out")"
        ;;
      *bin/tolva*) wait_for "$out" "服务器认了" 20 || fail "step $n: not registered: $(cat "$out")" ;;
      *http.server*)
        port=$(grep -oE 'server [0-9]+' <<<"$cmd" | cut -d' ' -f2)
        for i in $(seq 300); do
          in_machine "$m" ss -ltnH "sport = :$port" | grep -q . && break
          sleep 0.1
        done
        ;;
    esac
    continue
  fi
  case $cmd in
    *" passwd"* | *" auth"*) on_tty "$m" "$cmd" >"$out" 2>&1 ;;
    *" shell") TYPE=$'echo typed on A $((6 * 7)); exit\r' on_tty "$m" "$cmd" >"$out" 2>&1 ;;
    *) on "$m" "$cmd" >"$out" 2>&1 </dev/null ;;
  esac
  rc=$?
  [ "$rc" = 0 ] || fail "step $n ($line) ended with $rc: $(cat "$out")"
  case $cmd in
    *"vqs status"*) id=$(head -1 "$out" | grep -oE 'ID [0-9]{9}' | cut -d' ' -f2) ;;
  esac
done <"$work/blocks.tsv"
[ -n "$section" ] && check_section "$section" && checked+=("$section")

[ -n "$fp" ] && [ -n "$id" ] || fail "the steps gave no fingerprint ($fp) or device ID ($id)"
[ "$failed" = 0 ] &&
  echo "PASS: the README's $n steps in ${#checked[@]} sections in $(($(date +%s) - started)) s"
exit "$failed"
