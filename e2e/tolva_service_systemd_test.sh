#!/usr/bin/env bash
# The real unit under a real systemd, opt-in: it installs tolva.service into this machine's /etc
# and /var/lib, so it runs only as root, where PID 1 is systemd and TOLVA_TEST_REAL_SYSTEMD=1.
# The unit gets a test drop-in: a private network (nothing leaves the machine) and no update
# check. Checks the running state with its process, a process spawned for a peer outliving
# `systemctl restart tolva`, the bare console refusal, and uninstall --purge.
set -u
tolva="$1"
vqs="$2"
if [ "$(ps -p 1 -o comm=)" != systemd ]; then
  echo "SKIP: systemd is not PID 1"
  exit 77
fi
if [ "${TOLVA_TEST_REAL_SYSTEMD:-}" != 1 ]; then
  echo "SKIP: installs the real unit on this machine; set TOLVA_TEST_REAL_SYSTEMD=1"
  exit 77
fi
if [ "$(id -u)" != 0 ] || [ -e /etc/systemd/system/tolva.service ] || [ -e /var/lib/tolva ]; then
  echo "SKIP: needs root and a machine without a tolva service or /var/lib/tolva"
  exit 77
fi
work=$(mktemp -d)
failed=0
fail() {
  echo "FAIL $*"
  failed=1
}
cleanup() {
  [ -n "${peer_pid:-}" ] && kill "$peer_pid" 2>/dev/null
  [ -n "${sleeper:-}" ] && kill "$sleeper" 2>/dev/null
  "$tolva" service uninstall --purge >/dev/null 2>&1
  rm -rf /etc/systemd/system/tolva.service.d "$work"
  systemctl daemon-reload
}
trap cleanup EXIT

mkdir -p /etc/systemd/system/tolva.service.d
cat >/etc/systemd/system/tolva.service.d/test.conf <<'EOF'
[Service]
PrivateNetwork=yes
Environment=TOLVA_NO_UPDATE_CHECK=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
EOF
mkdir -p -m 711 /var/lib/tolva
(umask 077 && printf '{"server": "127.0.0.1:9", "server_fp": "%064d", "port": 40380}\n' 0 \
  >/var/lib/tolva/tolva.json)

"$tolva" service install >"$work/install.out" 2>&1 || fail "install: $(cat "$work/install.out")"
"$tolva" service status >"$work/status.out" 2>&1
pid=$(systemctl show -p MainPID --value tolva.service)
grep -qF "服务：Running（进程 $pid）" "$work/status.out" || fail "status: $(cat "$work/status.out")"
HOME="$work" "$tolva" >"$work/bare.out" 2>&1 && fail "bare tolva started"
grep -q "这台机器装了 tolva 系统服务" "$work/bare.out" || fail "bare tolva: $(cat "$work/bare.out")"

# A peer in the service's private network asks it to spawn a sleep.
for _ in $(seq 50); do [ -S /var/lib/tolva/tolva.sock ] && break; sleep 0.1; done
python3 "$(dirname "$0")/ctl_client.py" req /var/lib/tolva/tolva.sock \
  '{"op":"settings","set":{"password":"real-pass-6","auth":"password"}}' >/dev/null
mkdir -p -m 700 "$work/peer"
printf '{"server": "127.0.0.1:9", "server_fp": "%064d", "port": 40381}\n' 0 >"$work/peer/tolva.json"
nsenter -t "$pid" -n "$tolva" --dir "$work/peer" >"$work/peer.log" 2>&1 &
peer_pid=$!
sleep 1
nsenter -t "$pid" -n env VQS_PASSWORD=real-pass-6 "$vqs" --dir "$work/peer" 127.0.0.1:40380 auth \
  >"$work/auth.out" 2>&1 || fail "auth: $(cat "$work/auth.out")"
nsenter -t "$pid" -n "$vqs" --dir "$work/peer" 127.0.0.1:40380 spawn "sleep 300" \
  >"$work/spawn.out" 2>&1 || fail "spawn: $(cat "$work/spawn.out")"
sleep 0.5
sleeper=$(pgrep -f -x "sleep 300" | head -1)
[ -n "$sleeper" ] || fail "no spawned sleep"
systemctl restart tolva
sleep 1
[ -n "$sleeper" ] && ! kill -0 "$sleeper" 2>/dev/null && fail "the spawned sleep ended with the restart"
[ "$(systemctl show -p MainPID --value tolva.service)" != "$pid" ] || fail "the service did not restart"

"$tolva" service uninstall --purge >"$work/uninstall.out" 2>&1 || fail "uninstall: $(cat "$work/uninstall.out")"
[ -e /etc/systemd/system/tolva.service ] && fail "the unit is still there"
[ $failed = 0 ] && echo "tolva service under systemd: all checks passed"
exit $failed
