#!/usr/bin/env bash
# The service role without a real systemd: a stand-in systemctl on PATH answers from files and
# logs its calls, tmpfs lies over /var/lib, /run, /etc/systemd/system and /etc/polkit-1/rules.d
# (in a mount namespace of this test only), and `tolva service` runs with the test's own
# NOTIFY_SOCKET. Covers the command texts, status, install with migration and uninstall, the
# service entry's reports, the configuration retries, the stop, the restart request, vqs
# reaching the service and the umask of a peer's shell.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
harness="$4"
lib="$(cd "$(dirname "$0")" && pwd)"
client="$lib/ctl_client.py"

export TOLVA_NETNS_MOUNT=1
source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
if [ "$TOLVA_IN_NETNS" != root ]; then
  echo "SKIP: needs root (mounts over system directories, runs commands as nobody)"
  exit 77
fi
for d in /var/lib /run /etc/systemd/system /etc/polkit-1/rules.d; do
  [ -d "$d" ] || continue
  mount -t tmpfs tmpfs "$d" || {
    echo "SKIP: cannot mount tmpfs over $d"
    exit 77
  }
done
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD TOLVA_TEST_CONSOLE

# ---- the stand-in systemctl -------------------------------------------------------------------
sysd="$work/sysd"
mkdir -p "$work/bin" "$sysd"
# nobody runs vqs and the service commands too: it must reach the stand-in and its answers.
umask 022
chmod 755 "$work" "$work/bin"
chmod 777 "$sysd"
cat >"$work/bin/systemctl" <<'EOF'
#!/bin/sh
# The install runs it under umask 077; nobody asks it too.
umask 022
d="$FAKE_SYSTEMCTL_DIR"
echo "$*" 2>/dev/null >>"$d/calls"
if [ -f "$d/down" ]; then
  echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
  exit 1
fi
unit=/etc/systemd/system/tolva.service
case "$1" in
  show)
    echo "LoadState=$(cat "$d/load" 2>/dev/null || echo not-found)"
    echo "ActiveState=$(cat "$d/active" 2>/dev/null || echo inactive)"
    echo "MainPID=$(cat "$d/pid" 2>/dev/null || echo 0)"
    ;;
  cat)
    [ -f "$unit" ] || { echo "No files found for tolva.service." >&2; exit 1; }
    echo "# $unit"
    cat "$unit"
    ;;
  daemon-reload)
    if [ -f "$unit" ]; then echo loaded >"$d/load"; else echo not-found >"$d/load"; fi
    ;;
  start)
    echo active >"$d/active"
    echo 4242 >"$d/pid"
    ;;
  stop)
    echo inactive >"$d/active"
    echo 0 >"$d/pid"
    ;;
esac
exit 0
EOF
chmod 755 "$work/bin/systemctl"
export PATH="$work/bin:$PATH" FAKE_SYSTEMCTL_DIR="$sysd"
calls() { grep -v '^show\|^cat' "$sysd/calls" | tr '\n' ';'; }

# What a command printed (stdout and stderr) and its exit code.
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

as_nobody() { setpriv --reuid nobody --regid nogroup --clear-groups "$@"; }

# ---- texts --------------------------------------------------------------------------------------
run "service without NOTIFY_SOCKET" 1 env -u NOTIFY_SOCKET "$tolva" service
has "service without NOTIFY_SOCKET" "Error: tolva service 是给服务管理器起的（没有 NOTIFY_SOCKET"
has "service without NOTIFY_SOCKET" "。装成服务：tolva service install；看状态：tolva service status"
run "Status" 1 "$tolva" service Status
has "Status" "不认识 tolva service Status（install [--migrate 目录] | uninstall [--purge] | start | stop | status）"
run "install --migrate" 1 "$tolva" service install --migrate
has "install --migrate" "--migrate 后面要旧的配置目录"
run "install --force" 1 "$tolva" service install --force
has "install --force" "不认识的参数 --force（tolva service install [--migrate <旧配置目录>] [--ui-autostart]）"

touch "$sysd/down"
run "status without a manager" 0 "$tolva" service status
has "status without a manager" "服务：Absent"
grep -q "^程序：" "$work/out" && fail "status without a manager shows a program: $(cat "$work/out")"
has "status without a manager" "配置：/var/lib/tolva（ID "
has "status without a manager" "Ctrl+Alt+Del 组策略 SoftwareSASGeneration：None（1 或 3 才让服务发）"
# Without a manager nothing is installed, and nothing is written.
run "install without a manager" 1 "$tolva" service install
has "install without a manager" "连服务管理器（要 root：用 sudo 跑）"
has "install without a manager" "System has not been booted with systemd"
[ -e /etc/systemd/system/tolva.service ] && fail "a unit was written without a manager"
# With no manager there is no service: a bare tolva starts.
HOME="$work/home" timeout 3 "$tolva" >"$work/bare.out" 2>&1
grep -q "这台机器装了 tolva 系统服务" "$work/bare.out" && fail "bare tolva refused without a manager"
rm -f "$sysd/down"
rm -rf /var/lib/tolva

# ---- install with migration ----------------------------------------------------------------------
start_directory 31150
# A program path with the characters that a unit file would take as specifiers and variables.
progdir="$work/p%h\$HOME x"
mkdir -p "$progdir"
cp "$tolva" "$progdir/tolva"
exe="$progdir/tolva"
old="$work/old"
mkdir -p "$old/sub/deeper"
printf 'key' >"$old/key.der"
printf 'cert' >"$old/cert.der"
printf ' 123456789 \n' >"$old/id"
printf 'log' >"$old/tolva.log.1"
printf 'log' >"$old/agent.log"
printf 'tmp' >"$old/x.tmp"
python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$old/tolva.sock"
ln -s "$old/key.der" "$old/link.der"
printf 'a' >"$old/sub/a"
printf 'b' >"$old/sub/deeper/b"
printf '[1, 2]\n' >"$work/array.json"
: >"$sysd/calls"
run "install --migrate" 0 "$exe" service install --migrate "$old"
has "install --migrate" "从 $old 拷过来 5 个文件（ID 123456789）；原来的目录留着没动"
has "install --migrate" "写了一份新的 tolva.json"
has "install --migrate" "注意：没加上防火墙规则（局域网直连可能不通）"
has "install --migrate" "tolva 服务装好、起来了：程序 $exe，配置 /var/lib/tolva，ID 123456789"
grep -q "SoftwareSASGeneration" "$work/out" && fail "install printed the registry note"
[ "$(calls)" = "daemon-reload;enable tolva.service;start tolva.service;" ] ||
  fail "install calls: $(calls)"
for f in key.der cert.der id sub/a sub/deeper/b migrated_from.txt tolva.json; do
  [ "$(stat -c %a "/var/lib/tolva/$f" 2>/dev/null)" = 600 ] ||
    fail "/var/lib/tolva/$f: mode $(stat -c %a "/var/lib/tolva/$f" 2>&1)"
done
for d in sub sub/deeper; do
  [ "$(stat -c %a "/var/lib/tolva/$d")" = 700 ] || fail "/var/lib/tolva/$d: $(stat -c %a "/var/lib/tolva/$d")"
done
[ "$(stat -c %a /var/lib/tolva)" = 711 ] || fail "/var/lib/tolva: $(stat -c %a /var/lib/tolva)"
for f in tolva.log.1 agent.log x.tmp tolva.sock link.der; do
  [ -e "/var/lib/tolva/$f" ] || [ -L "/var/lib/tolva/$f" ] && fail "$f was copied"
done
[ "$(cat /var/lib/tolva/migrated_from.txt)" = "$old" ] || fail "migrated_from.txt"
esc=$(printf '%s' "$exe" | sed 's/%/%%/g; s/\$/$$/g')
cat >"$work/unit.want" <<EOF
# The tolva daemon as the system service; written by tolva service install.
[Unit]
Description=tolva 远程桌面后台：连服务器、谁能连我、终端、文件、转发、VPN；远程桌面在当前用户会话里采集（能看登录界面、UAC）
StartLimitIntervalSec=0

[Service]
Type=notify
ExecStart="$esc" service
Restart=on-failure
RestartSec=2
KillMode=process
UMask=0077
RuntimeDirectory=tolva

[Install]
WantedBy=multi-user.target
EOF
diff "$work/unit.want" /etc/systemd/system/tolva.service >"$work/unit.diff" ||
  fail "unit file: $(cat "$work/unit.diff")"
if [ -d /etc/polkit-1/rules.d ]; then
  rule=/etc/polkit-1/rules.d/50-tolva.rules
  grep -q 'action.id == "org.freedesktop.systemd1.manage-units"' "$rule" &&
    grep -q 'action.lookup("unit") == "tolva.service"' "$rule" &&
    grep -q 'subject.local && subject.active' "$rule" &&
    grep -q 'verb == "start" || verb == "stop" || verb == "restart"' "$rule" ||
    fail "rule: $(cat "$rule" 2>&1)"
  [ "$(stat -c %a "$rule")" = 644 ] || fail "rule mode $(stat -c %a "$rule")"
fi
run "status after install" 0 "$tolva" service status
has "status after install" "服务：Running（进程 4242）"
has "status after install" "程序：$exe"
has "status after install" "配置：/var/lib/tolva（ID 123456789）"
run "status as nobody" 0 as_nobody "$tolva" service status
has "status as nobody" "配置：/var/lib/tolva（ID 看不了：要管理员）"
as_nobody cat /var/lib/tolva/tolva.json >/dev/null 2>&1 && fail "nobody reads tolva.json"

# Into a directory that has an identity nothing is copied; a configuration that is not an object
# gets the note, and the install goes on.
cp "$work/array.json" /var/lib/tolva/tolva.json
run "install again" 0 "$exe" service install --migrate "$old" --ui-autostart
has "install again" "/var/lib/tolva 里已经有设备身份（ID 123456789），不从 $old 拷"
has "install again" "注意：界面设置里的「开机自启」没记上：/var/lib/tolva/tolva.json 不是一个 JSON 对象"
has "install again" "tolva 服务装好、起来了"
printf '{"name": "x"}' >/var/lib/tolva/tolva.json
run "install with autostart" 0 "$exe" service install --ui-autostart
python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); sys.exit(0 if v["ui"]["autostart"] is True and v["name"] == "x" else 1)' \
  /var/lib/tolva/tolva.json || fail "autostart: $(cat /var/lib/tolva/tolva.json)"
mkdir -p "$work/empty"
rm -rf /var/lib/tolva/key.der
run "install from a directory without identity" 0 "$exe" service install --migrate "$work/empty"
has "install from a directory without identity" "$work/empty 里没有设备身份，不拷（服务第一次起来会注册一台新设备）"

: >"$sysd/calls"
run "uninstall --purge" 0 "$tolva" service uninstall x --purge
[ "$(cat "$work/out")" = "$(printf 'tolva 服务删了\n配置 /var/lib/tolva 也删了')" ] ||
  fail "uninstall --purge printed: $(cat "$work/out")"
[ "$(calls)" = "stop tolva.service;disable tolva.service;daemon-reload;" ] ||
  fail "uninstall calls: $(calls)"
[ -e /etc/systemd/system/tolva.service ] && fail "the unit is still there"
[ -e /etc/polkit-1/rules.d/50-tolva.rules ] && fail "the rule is still there"
[ -e /var/lib/tolva ] && fail "the data directory is still there"
run "uninstall again" 0 "$tolva" service uninstall
[ "$(cat "$work/out")" = "$(printf 'tolva 服务删了\n配置留在 /var/lib/tolva（再装服务接着用，ID 不变）')" ] ||
  fail "uninstall printed: $(cat "$work/out")"
run "stop without a service" 0 "$tolva" service stop
run "start without a service" 1 "$tolva" service start
has "start without a service" "打开 tolva 服务"
[ $failed = 0 ] || exit 1

# ---- the service entry ---------------------------------------------------------------------------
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

# A configuration that does not load is read again after 2 s, then 4 s; a stop ends the wait.
mkdir -p -m 711 /var/lib/tolva
printf '{' >/var/lib/tolva/tolva.json
start_service 40360 "$notify"
wait_for "$work/notify.log" "READY=1" 10 || fail "no READY=1: $(cat "$work/notify.log" "$work/svc.out")"
wait_for "$svclog" "；2 秒后再读" 5 || fail "no first retry: $(cat "$svclog")"
wait_for "$svclog" "；4 秒后再读" 5 || fail "no second retry: $(cat "$svclog")"
kill -0 "$pid_svc" 2>/dev/null || fail "the service ended on a broken tolva.json"
kill -TERM "$pid_svc"
started=$(date +%s%N)
wait "$pid_svc"
rc=$?
ms=$((($(date +%s%N) - started) / 1000000))
[ $rc = 0 ] || fail "stop while waiting: exit $rc"
# The 4 s wait is cut short (200 ms steps), not waited out.
[ $ms -le 1500 ] || fail "stop while waiting took ${ms} ms"
grep -q "STOPPING=1" "$work/notify.log" || fail "no STOPPING=1: $(cat "$work/notify.log")"
grep -q "tolva 服务停了" "$svclog" || fail "no stop line"

# Running: status with the service record, vqs through the service's socket. Nobody sits at
# the machine (the test's login sessions) until later.
rm /var/lib/tolva/tolva.json
: >"$work/notify.log"
printf '{}' >"$work/console.json"
export TOLVA_TEST_CONSOLE="$work/console.json"
start_service 40360 "$notify"
unset TOLVA_TEST_CONSOLE
wait_for "$work/notify.log" "READY=1" 10 || fail "no READY=1 the second time"
wait_for "$svclog" "tolva 起来了" 10 || fail "the service's daemon did not start: $(cat "$svclog")"
for _ in $(seq 50); do [ -S /var/lib/tolva/tolva.sock ] && break; sleep 0.1; done
status=$(python3 "$client" req /var/lib/tolva/tolva.sock '{"op":"status"}')
python3 -c '
import json, sys
v = json.loads(sys.argv[1])["service"]
want = {"name": "tolva", "dir": "/var/lib/tolva", "agent": None, "console_session": None,
        "sas_policy": None}
sys.exit(0 if v == want else 1)' "$status" || fail "service record: $status"
svc_req() { python3 "$client" req /var/lib/tolva/tolva.sock "$1"; }
home_of() { svc_req '{"op":"settings"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["home"])'; }
[ "$(home_of)" = / ] || fail "home with nobody at the machine: $(home_of)"
echo loaded >"$sysd/load"
echo active >"$sysd/active"
echo "$pid_svc" >"$sysd/pid"
run "vqs status" 0 "$vqs" status
run "vqs status as nobody in sudo" 0 setpriv --reuid nobody --regid nogroup --groups sudo "$vqs" status
# Another main process: the socket is not the service's.
echo 1 >"$sysd/pid"
run "vqs status, not the service's socket" 255 "$vqs" status
has "vqs status, not the service's socket" "不是 tolva 服务开的"
echo "$pid_svc" >"$sysd/pid"

# A peer: its shell gets umask 022 although the service runs under 077.
start a 40361 甲机
python3 "$client" req /var/lib/tolva/tolva.sock \
  '{"op":"settings","set":{"password":"svc-pass-5","auth":"password"}}' >/dev/null
SVC=127.0.0.1:40360
VQS_PASSWORD=svc-pass-5 "$vqs" --dir "$work/a" "$SVC" auth >"$work/auth.out" 2>&1 ||
  fail "auth: $(cat "$work/auth.out")"
run "shell -c umask" 0 "$vqs" --dir "$work/a" "$SVC" shell -c umask
[ "$(cat "$work/out")" = 0022 ] || fail "umask in the service's shell: $(cat "$work/out")"
# What a peer sends is readable like a user's file, in directories like a user's.
printf 'sent' >"$work/sent.txt"
run "cp to the service" 0 "$vqs" --dir "$work/a" "$SVC" cp "$work/sent.txt" ":$work/recv/deep/sent.txt"
[ "$(stat -c %a "$work/recv/deep/sent.txt" 2>&1)" = 644 ] ||
  fail "received file: $(stat -c %a "$work/recv/deep/sent.txt" 2>&1)"
for d in "$work/recv" "$work/recv/deep"; do
  [ "$(stat -c %a "$d" 2>&1)" = 755 ] || fail "received directory $d: $(stat -c %a "$d" 2>&1)"
done

# The restart request: a new daemon answers.
python3 "$client" req /var/lib/tolva/tolva.sock '{"op":"restart"}' >"$work/restart.out"
grep -q '"ok":true' "$work/restart.out" || fail "restart: $(cat "$work/restart.out")"
wait_for "$svclog" "界面要求重启后台" 5 || fail "no restart line"
for _ in $(seq 100); do
  [ "$(grep -c "tolva 起来了" "$svclog")" -ge 2 ] && break
  sleep 0.1
done
[ "$(grep -c "tolva 起来了" "$svclog")" -ge 2 ] || fail "no second daemon: $(tail -5 "$svclog")"
run "vqs status after the restart" 0 "$vqs" status
grep -q "后台停了" "$svclog" && fail "a restart request logged an error"

# Root logs in at seat0: the home directory follows within about 5 s.
printf '{"active":"7","sessions":[{"id":"7","uid":0,"class":"user"}]}' >"$work/console.json"
for _ in $(seq 70); do
  [ "$(home_of)" = /root ] && break
  sleep 0.1
done
[ "$(home_of)" = /root ] || fail "home of the console user: $(home_of)"
console=$(svc_req '{"op":"status"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["service"]["console_session"])')
[ "$console" = 7 ] || fail "console_session: $console"

# A peer holding a connection sees "bye" when the service stops.
"$harness" echo --dir "$work/holder" "$SVC" --no-hello >"$work/holder.out" 2>&1 &
holder=$!
pids+=($holder)
for _ in $(seq 50); do
  grep -q "本机 UDP" "$work/holder.out" && break
  sleep 0.1
done
sleep 0.5
kill -TERM "$pid_svc"
wait "$pid_svc"
rc=$?
[ $rc = 0 ] || fail "stop while running: exit $rc"
wait "$holder"
grep -q '"closed":{"by_peer":true,"code":0,"reason":"bye"}' "$work/holder.out" ||
  fail "the peer did not see bye: $(cat "$work/holder.out")"

[ $failed = 0 ] || {
  echo "--- service log"
  tail -40 "$svclog"
  echo "--- svc.out"
  tail -20 "$work/svc.out"
}
[ $failed = 0 ] && echo "tolva service: all checks passed"
exit $failed
