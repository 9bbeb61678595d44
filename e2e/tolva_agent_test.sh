#!/usr/bin/env bash
# The service's session agent and clipboard agent, without a real systemd or logind: tmpfs over
# /var/lib and /run (no /run/tolva at start) in a mount namespace of this test, `tolva service`
# under the test's NOTIFY_SOCKET, and a console file naming session 7 on a private X screen with
# the user nobody. Covers the agent's option texts, the start and restart of the agent, its
# socket check, that neither agent inherits a descriptor of the service (a forwarded connection
# open), whose X authority the agent is given (not another user's), records nested 100,000 deep
# through the desktop proxy, the clipboard through the agent of nobody (a file name that is not
# UTF-8 among its files), a GUI operation relayed through the agent, the refusal of Ctrl+Alt+Del,
# and the agent following the service's end.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
lib="$(cd "$(dirname "$0")" && pwd)"
client="$lib/ctl_client.py"
gui="$lib/gui_client.py"

export TOLVA_NETNS_MOUNT=1
source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
if [ "$TOLVA_IN_NETNS" != root ]; then
  echo "SKIP: needs root (mounts over system directories, runs the clipboard agent as nobody)"
  exit 77
fi
for tool in Xvfb xdotool xclip xsetroot; do
  command -v $tool >/dev/null || {
    echo "SKIP: $tool missing"
    exit 77
  }
done
for d in /var/lib /run; do
  mount -t tmpfs tmpfs "$d" || {
    echo "SKIP: cannot mount tmpfs over $d"
    exit 77
  }
done
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD TOLVA_TEST_CONSOLE
umask 022
chmod 755 "$work"

run() {  # what expected-rc command...
  local what=$1 want=$2
  shift 2
  "$@" >"$work/out" 2>&1
  local rc=$?
  [ "$rc" = "$want" ] || fail "$what: exit $rc, want $want: $(cat "$work/out")"
}
has() {  # what text
  grep -qF -- "$2" "$work/out" || fail "$1: no \"$2\" in: $(cat "$work/out")"
}

# ---- option texts -------------------------------------------------------------------------------
run "agent" 1 "$tolva" agent
has "agent" "Error: 要 --pipe"
run "agent --pipe x" 1 "$tolva" agent --pipe x --parent 1
has "agent --pipe x" "管道名不对：x"
for p in -1 "" 4294967296; do
  run "agent --parent '$p'" 1 "$tolva" agent --pipe x --parent "$p"
  has "agent --parent '$p'" "Error: 要 --parent"
done
run "agent --bogus" 1 "$tolva" agent --bogus
has "agent --bogus" "不认识的参数 --bogus（tolva agent 是服务在用户会话里起的，别手动跑）"
run "clip agent with a session agent's name" 1 "$tolva" agent --clip-user \
  --pipe '\\.\pipe\tolva-agent-7-0000000000000001' --parent 1
has "clip agent with a session agent's name" "管道名不对：\\\\.\\pipe\\tolva-agent-7"

# ---- the screens, the console, the service ------------------------------------------------------
start_xvfb 640x480 a
start_xvfb 640x480 b
DISPLAY=$display_b xsetroot -solid '#3366cc'
chmod 755 "$work"
chmod 755 "$lib" 2>/dev/null
printf '{"active":"7","sessions":[{"id":"7","uid":65534,"class":"user","display":"%s"}]}' \
  "$display_b" >"$work/console.json"
export TOLVA_TEST_CONSOLE="$work/console.json"

notify="$work/notify.sock"
python3 - "$notify" "$work/notify.log" <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a", buffering=1) as log:
    while True:
        log.write(s.recv(4096).decode().replace("\n", "|") + "\n")
EOF
pids+=($!)
for _ in $(seq 50); do [ -S "$notify" ] && break; sleep 0.1; done
svclog=/var/lib/tolva/tolva.log
agentlog=/var/lib/tolva/agent.log

start_directory 31170
[ -e /run/tolva ] && fail "/run/tolva exists before the service"
# Nobody at the console at first: no agent, and a desktop is refused after 15 s.
cp "$work/console.json" "$work/console.later"
printf '{}' >"$work/console.json"
start_service 40370 "$notify"
wait_for "$work/notify.log" "READY=1" 10 || fail "no READY=1: $(cat "$work/svc.out")"
svc_req() { python3 "$client" req /var/lib/tolva/tolva.sock "$1"; }
for _ in $(seq 100); do [ -S /var/lib/tolva/tolva.sock ] && break; sleep 0.1; done
svc_req '{"op":"settings","set":{"password":"svc-pass-5","auth":"password"}}' >/dev/null
DISPLAY=$display_a start a 40371 甲机
SVC=127.0.0.1:40370
req_a() { python3 "$client" req "$work/a/tolva.sock" "$1"; }
[ "$(req_a "{\"op\":\"auth\",\"peer\":\"$SVC\",\"password\":\"svc-pass-5\"}")" = \
  '{"ok":true,"why":null}' ] || fail "password proof"
got=$(python3 "$lib/desktop_viewer.py" reply "$work/a/tolva.sock" "$SVC" "")
case "$got" in *'的远程桌面：服务还没起采集子进程（控制台会话正在切换？）"'*) ;; *) fail "desktop without an agent: $got" ;; esac
grep -q "采集子进程起来了" "$svclog" && fail "an agent without a console session"

# A forward through the service, with a connection held open, before either agent starts: the
# service then holds that TCP connection, which no agent may inherit.
# The forward checks its target, so the server listens first; the check's own connection is
# told from the held one by its first byte.
python3 - "$work/fwd.go" >"$work/held.out" 2>&1 <<'PY' &
import os, socket, sys, time
server = socket.create_server(("127.0.0.1", 40393))
print("listening", flush=True)
while not os.path.exists(sys.argv[1]):
    time.sleep(0.05)
client = socket.create_connection(("127.0.0.1", 40392), timeout=10)
client.sendall(b"x")
server.settimeout(10)
while True:
    inner, _ = server.accept()
    inner.settimeout(10)
    if inner.recv(1) == b"x":
        break
    inner.close()
print("held", flush=True)
time.sleep(600)
PY
pids+=($!)
wait_for "$work/held.out" listening 10 || fail "the target server: $(cat "$work/held.out")"
req_a "{\"op\":\"forward\",\"peer\":\"$SVC\",\"listen\":\"127.0.0.1:40392\",\"host\":\"127.0.0.1\",\"port\":40393}" \
  >"$work/fwd.out"
grep -q '"ok":true' "$work/fwd.out" || fail "forward through the service: $(cat "$work/fwd.out")"
touch "$work/fwd.go"
wait_for "$work/held.out" held 10 || fail "the forwarded connection: $(cat "$work/held.out")"
fwd_ino=$(ss -Htne state established '( dport = :40393 )' | grep -o 'ino:[0-9]*' | head -1)
fwd_ino=${fwd_ino#ino:}
[ -n "$fwd_ino" ] && ls -l /proc/"$pid_svc"/fd | grep -qF "socket:[$fwd_ino]" ||
  fail "the service does not hold the forwarded connection (inode '$fwd_ino')"
# What a child holds beyond 0-2 that the service holds too: nothing may be.
inherited() {  # pid
  local ours fd t
  ours=$(for fd in /proc/"$pid_svc"/fd/*; do readlink "$fd"; done | grep -v '^anon_inode:' | sort -u)
  for fd in /proc/"$1"/fd/*; do
    [ "${fd##*/}" -le 2 ] && continue
    t=$(readlink "$fd") || continue
    case "$t" in anon_inode:* | /dev/null) continue ;; esac
    grep -qxF -- "$t" <<<"$ours" && echo "${fd##*/} -> $t"
  done
}

# Who names the agent's X authority: a process of another user naming the session's display
# with /dev/zero as its -auth is ignored (an agent reading /dev/zero spun for ever); an X
# server that root runs is believed, and the agent reads a copy of its file that root owns.
setpriv --reuid 4242 --regid 4242 --clear-groups \
  /usr/bin/python3 -c 'import time; time.sleep(600)' "$display_b" -auth /dev/zero &
pids+=($!)
printf 'cookie of the session' >"$work/session.xauth"
python3 -c 'import time; time.sleep(600)' "$display_b" -auth "$work/session.xauth" &
pids+=($!)

mv "$work/console.later" "$work/console.json"
wait_for "$svclog" "采集子进程起来了：会话 7，进程 " 5 || fail "no agent: $(cat "$svclog")"
agent=$(grep -o "采集子进程起来了：会话 7，进程 [0-9]*" "$svclog" | head -1 | grep -o "[0-9]*$")
[ "$(stat -c '%a %U' /run/tolva)" = "755 root" ] || fail "/run/tolva: $(stat -c '%a %U' /run/tolva)"
wait_for "$agentlog" "采集子进程 $agent 起来了：会话 7，输入桌面 None，管道 " 5 ||
  fail "agent start line: $(cat "$agentlog" 2>&1)"
grep -qF '输入桌面 None，管道 \\.\pipe\tolva-agent-7-' "$agentlog" || fail "agent pipe name: $(cat "$agentlog")"
sock=$(ls /run/tolva/ | grep '^tolva-agent-7-[0-9a-f]\{16\}$')
[ -n "$sock" ] || fail "no agent socket: $(ls -la /run/tolva)"
[ "$(stat -c '%a %U' "/run/tolva/$sock")" = "600 root" ] || fail "socket mode: $(stat -c '%a %U' "/run/tolva/$sock")"
xauth=$(tr '\0' '\n' <"/proc/$agent/environ" | sed -n 's/^XAUTHORITY=//p')
[ "$xauth" = "/run/tolva/$sock.xauth" ] || fail "the agent's XAUTHORITY: '$xauth'"
[ "$(cat "$xauth" 2>&1)" = "cookie of the session" ] || fail "the authority copy: $(cat "$xauth" 2>&1)"
[ "$(stat -c '%a %U' "$xauth")" = "600 root" ] || fail "the copy's mode: $(stat -c '%a %U' "$xauth")"
for _ in $(seq 50); do [ -S /var/lib/tolva/tolva.sock ] && break; sleep 0.1; done
svc_req '{"op":"status"}' | python3 -c '
import json, sys
a = json.load(sys.stdin)["service"]["agent"]
sys.exit(0 if a and a["session"] == 7 and a["pid"] == int(sys.argv[1]) else 1)' "$agent" ||
  fail "status agent: $(svc_req '{"op":"status"}')"

# Records nested 100,000 deep through the service's desktop proxy: dropped, the session goes on,
# the service and its agent stay up.
python3 "$lib/desktop_viewer.py" deep "$work/a/tolva.sock" "$SVC" >"$work/deep.out" 2>&1 ||
  fail "deep records: $(cat "$work/deep.out")"
kill -0 "$pid_svc" 2>/dev/null || fail "the service died on deep records: $(tail -5 "$svclog")"
kill -0 "$agent" 2>/dev/null || fail "the agent died on deep records: $(tail -5 "$agentlog")"


# ---- the clipboard of nobody, through the clipboard agent -------------------------------------
printf 'von nobody' | setpriv --reuid nobody --regid nogroup --clear-groups \
  env DISPLAY="$display_b" xclip -selection clipboard -i
out=$(req_a "{\"op\":\"clip\",\"peer\":\"$SVC\",\"act\":\"get\"}")
case "$out" in *'"text":"von nobody"'*) ;; *) fail "clip get through the agents: $out" ;; esac
grep -q "剪贴板子进程起来了：会话 7 的登录用户，进程 " "$agentlog" || fail "no clipboard agent line"
clip=$(grep -o "剪贴板子进程起来了：会话 7 的登录用户，进程 [0-9]*" "$agentlog" | tail -1 | grep -o "[0-9]*$")
[ "$(stat -c %U "/proc/$clip")" = nobody ] || fail "clipboard agent runs as $(stat -c %U "/proc/$clip")"
[ "$(stat -c '%a %U' /run/tolva/u65534)" = "700 nobody" ] || fail "user dir: $(stat -c '%a %U' /run/tolva/u65534)"
# Both agents hold only what they were given: the forwarded connection above least of all.
for child in "$agent" "$clip"; do
  got=$(inherited "$child")
  [ -z "$got" ] || fail "process $child holds descriptors of the service: $got"
  ls -l /proc/"$child"/fd | grep -qF "socket:[$fwd_ino]" && fail "process $child holds the forwarded connection"
done
# A second request reuses the running clipboard agent.
out=$(req_a "{\"op\":\"clip\",\"peer\":\"$SVC\",\"act\":\"get\"}")
case "$out" in *'"text":"von nobody"'*) ;; *) fail "second clip get: $out" ;; esac
[ "$(grep -c "剪贴板子进程起来了" "$agentlog")" = 1 ] || fail "a second clipboard agent was started"
# The agent's file list with a name that is not UTF-8: written by the lossy rule, not dropped.
printf 'x' >"$work/caf"$'\xe9'".txt"
printf 'file://%s/caf%%E9.txt\n' "$work" | setpriv --reuid nobody --regid nogroup --clear-groups \
  env DISPLAY="$display_b" xclip -selection clipboard -t text/uri-list -i
out=$(svc_req '{"op":"local_clip","act":"files"}')
replaced=$'\xef\xbf\xbd'
case "$out" in *"\"paths\":[\"$work/caf$replaced.txt\"]"*) ;; *) fail "the agent's file list: $out" ;; esac

# ---- GUI operations through the agent -----------------------------------------------------------
got=$(python3 "$gui" op "$work/a/tolva.sock" "$SVC" "" '{"op":"screenshot","region":[10,10,64,48]}' "$work/shot.png")
case "$got" in '{"ok":true,'*) ;; *) fail "screenshot through the agent: $got" ;; esac
[ "$(python3 "$gui" png "$work/shot.png" 64 48 3366cc)" = ok ] || fail "screenshot pixels"
got=$(python3 "$gui" op "$work/a/tolva.sock" "$SVC" "" '{"op":"key","combo":"Ctrl+Alt+Del"}')
case "$got" in '{"ok":false,"why":"Linux 上没有安全注意序列（SendSAS）：'*) ;; *) fail "ctrl+alt+del: $got" ;; esac

# ---- a process other than the service on the agent's socket -----------------------------------
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); print(s.recv(10))' \
  "/run/tolva/$sock" >"$work/foreign.out" 2>&1
wait_for "$agentlog" "不是服务连进来的（进程 Some(" 5 || fail "no foreign-client warning: $(tail -5 "$agentlog")"
kill -0 "$agent" || fail "the agent ended after a foreign client"

# ---- a desktop session through the agent; the agent killed under it ----------------------------
# A new agent within about a second, the old socket gone, the viewer's stream kept and resumed.
python3 "$lib/agent_viewer.py" "$work/a/tolva.sock" "$SVC" "$agent" >"$work/viewer.out" 2>&1 ||
  fail "viewer: $(cat "$work/viewer.out")"
grep -q "远程桌面：转给采集进程 $agent（会话 Some(7)）" "$svclog" || fail "no proxy line"
grep -q "采集进程 $agent 那头断了（.*）：等屏幕上那个会话的采集进程，对方这边不断" "$svclog" ||
  fail "no loss line: $(grep "那头断了" "$svclog")"
grep -q "远程桌面接到新的采集进程 [0-9]* 上了（会话 Some(7)）" "$svclog" || fail "no reattach line"
wait_for "$svclog" "采集子进程 $agent 退出了（会话 7，退出码 None）" 5 || fail "no exit line: $(tail -5 "$svclog")"
for _ in $(seq 30); do [ "$(grep -c "采集子进程起来了：会话 7" "$svclog")" -ge 2 ] && break; sleep 0.1; done
[ "$(grep -c "采集子进程起来了：会话 7" "$svclog")" -ge 2 ] || fail "no second agent: $(tail -5 "$svclog")"
[ -e "/run/tolva/$sock" ] && fail "the old socket is still there"
[ -e "/run/tolva/$sock.xauth" ] && fail "the old authority copy is still there"
agent=$(grep -o "采集子进程起来了：会话 7，进程 [0-9]*" "$svclog" | tail -1 | grep -o "[0-9]*$")
got=$(python3 "$gui" op "$work/a/tolva.sock" "$SVC" "" '{"op":"info"}')
case "$got" in '{"ok":true,'*) ;; *) fail "info through the new agent: $got" ;; esac

# ---- the console moves to session 8 --------------------------------------------------------------
printf '{"active":"8","sessions":[{"id":"8","uid":65534,"class":"user","display":"%s"}]}' \
  "$display_b" >"$work/console.json"
wait_for "$svclog" "控制台会话 7 → 8：停掉会话 7 里的采集子进程 $agent" 5 || fail "no switch line: $(tail -5 "$svclog")"
wait_for "$svclog" "采集子进程起来了：会话 8，进程 " 5 || fail "no agent in session 8"
agent=$(grep -o "采集子进程起来了：会话 8，进程 [0-9]*" "$svclog" | tail -1 | grep -o "[0-9]*$")
# No console session: the agent is stopped and no new one starts; the clipboard says why.
printf '{}' >"$work/console.json"
sleep 1.5
kill -0 "$agent" 2>/dev/null || fail "the agent was stopped without a console switch"
printf '{"active":"8","sessions":[{"id":"8","uid":65534,"class":"user","display":"%s"}]}' \
  "$display_b" >"$work/console.json"

# ---- the service ends: the agent follows with exit code 0 --------------------------------------
kill -9 "$pid_svc"
wait_for "$agentlog" "服务进程 $pid_svc 没了，采集子进程跟着退" 5 || fail "no parent-gone line: $(tail -5 "$agentlog")"
for _ in $(seq 30); do kill -0 "$agent" 2>/dev/null || break; sleep 0.1; done
kill -0 "$agent" 2>/dev/null && fail "the agent outlived the service"
for _ in $(seq 30); do kill -0 "$clip" 2>/dev/null || break; sleep 0.1; done

[ $failed = 0 ] || {
  echo "--- service log"
  tail -40 "$svclog"
  echo "--- agent log"
  tail -40 "$agentlog"
  echo "--- svc.out"
  tail -20 "$work/svc.out"
}
[ $failed = 0 ] && echo "tolva agents: all checks passed"
exit $failed
