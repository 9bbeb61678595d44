#!/usr/bin/env bash
# Idle floods of the control socket in a private network namespace: a user's 100 idle clients
# are dropped and vqs status is answered while they are held; vqs gives up with a clear text on
# a socket that nobody serves; the service, kept flooded by root's idle clients, still answers
# another administrator.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
lib="$(cd "$(dirname "$0")" && pwd)"
client="$lib/ctl_client.py"

export TOLVA_NETNS_MOUNT=1
source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD

# Opens N connections to a control socket that send nothing and prints "held <count>". "hold":
# waits for the release file, then prints "dropped <count>", those the daemon closed meanwhile.
# "refill": each one the daemon closes is opened again at once, until the release file exists.
cat >"$work/flood.py" <<'PY'
import os, select, socket, sys, time
path, n, release, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
def connect():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    try:
        s.connect(path)
        return s
    except OSError:
        s.close()
        return None
held = [s for s in (connect() for _ in range(n)) if s]
print("held", len(held), flush=True)
while not os.path.exists(release):
    if mode == "refill":
        for s in select.select(held, [], [], 0.05)[0]:
            if s.recv(1) == b"":
                held.remove(s)
                s.close()
                again = connect()
                if again:
                    held.append(again)
    else:
        time.sleep(0.05)
dropped = 0
for s in held:
    if select.select([s], [], [], 0)[0] and s.recv(1) == b"":
        dropped += 1
print("dropped", dropped, flush=True)
PY

status_within() {  # seconds dir [setpriv arguments...]: vqs status answered in time
  local limit=$1 dir=$2
  shift 2
  timeout "$limit" "$@" "$vqs" --dir "$dir" status >"$work/status.out" 2>&1 &&
    grep -q "^本机 " "$work/status.out"
}

start_directory 31190

# ---- one user's idle clients: each is dropped, and a request of the same user gets through
start a 40390 甲机
python3 "$work/flood.py" "$work/a/tolva.sock" 100 "$work/release-a" hold >"$work/flood-a.out" 2>&1 &
flood=$!
wait_for "$work/flood-a.out" "held 100" 20 || fail "the flood did not connect: $(cat "$work/flood-a.out")"
status_within 30 "$work/a" || fail "vqs status under the flood: $(cat "$work/status.out")"
# Kept long past the time a client has to send its request: the daemon has closed every one.
sleep 12
touch "$work/release-a"
wait "$flood"
grep -qx "dropped 100" "$work/flood-a.out" || fail "idle clients kept: $(cat "$work/flood-a.out")"
status_within 30 "$work/a" || fail "vqs status after the flood: $(cat "$work/status.out")"

# ---- a socket that takes connections and never reads: vqs says so and ends
mkdir -m 700 "$work/dead"
python3 - "$work/dead/tolva.sock" <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(8)
time.sleep(600)
PY
pids+=($!)
for _ in $(seq 50); do [ -S "$work/dead/tolva.sock" ] && break; sleep 0.1; done
timeout 60 "$vqs" --dir "$work/dead" status >"$work/dead.out" 2>&1
rc=$?
[ "$rc" != 0 ] && [ "$rc" != 124 ] || fail "vqs on a socket nobody serves: exit $rc: $(cat "$work/dead.out")"
grep -qF "本机的 tolva 15 秒都没接这个请求" "$work/dead.out" || fail "no time-out text: $(cat "$work/dead.out")"

# ---- the service: root's flood leaves another administrator's requests alone
if [ "$TOLVA_IN_NETNS" != root ] || ! getent group sudo >/dev/null; then
  echo "no service check: needs root and the group sudo"
else
  for d in /var/lib /run; do mount -t tmpfs tmpfs "$d" || fail "tmpfs over $d"; done
  chmod 755 "$work"
  notify="$work/notify.sock"
  python3 - "$notify" "$work/notify.log" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
with open(sys.argv[2], "a", buffering=1) as log:
    while True:
        log.write(s.recv(4096).decode().replace("\n", "|") + "\n")
PY
  pids+=($!)
  for _ in $(seq 50); do [ -S "$notify" ] && break; sleep 0.1; done
  start_service 40391 "$notify"
  wait_for "$work/notify.log" "READY=1" 10 || fail "no READY=1: $(cat "$work/svc.out")"
  for _ in $(seq 100); do [ -S /var/lib/tolva/tolva.sock ] && break; sleep 0.1; done
  # Root keeps 200 idle clients open, each one the service drops opened again at once.
  python3 "$work/flood.py" /var/lib/tolva/tolva.sock 200 "$work/release-svc" refill \
    >"$work/flood-svc.out" 2>&1 &
  flood=$!
  wait_for "$work/flood-svc.out" "held 200" 20 || fail "the service flood: $(cat "$work/flood-svc.out")"
  # (The service's socket through ctl_client: vqs would ask systemd whose socket it is.)
  timeout 30 setpriv --reuid nobody --regid nogroup --groups sudo /usr/bin/python3 "$client" req \
    /var/lib/tolva/tolva.sock '{"op":"status"}' >"$work/status.out" 2>&1
  grep -q '"fp":' "$work/status.out" ||
    fail "another administrator under root's flood: $(cat "$work/status.out")"
  kill -0 "$flood" || fail "the flood ended early: $(cat "$work/flood-svc.out")"
  touch "$work/release-svc"
  wait "$flood"
  timeout 30 python3 "$client" req /var/lib/tolva/tolva.sock '{"op":"status"}' >"$work/status.out" 2>&1
  grep -q '"fp":' "$work/status.out" || fail "root's status after its flood: $(cat "$work/status.out")"
fi

[ "$failed" = 0 ] && echo "PASS"
exit "$failed"
