# Sourced after netns_lib.sh by the scripts that run daemons against a test directory server;
# they set $tolva, $testdir and $client first.

start_directory() {  # port: starts the directory server and sets $server_fp and $server_port
  server_port=$1
  "$testdir" --dir "$work/srv" --port "$server_port" >"$work/srv.out" 2>"$work/srv.err" &
  pids+=($!)
  wait_for "$work/srv.out" . 5 || fail "directory did not start: $(cat "$work/srv.err")"
  server_fp=$(head -1 "$work/srv.out")
}

# The folder $work/<name> with a tolva.json naming the test directory server and the port,
# unless it has one; a daemon in another program's process can start there too.
write_config() {  # name port
  mkdir -p -m 700 "$work/$1"
  [ -e "$work/$1/tolva.json" ] ||
    printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": %s\n}\n' \
      "$server_port" "$server_fp" "$2" >"$work/$1/tolva.json"
}

# Starts (or starts again, keeping its configuration) the daemon of $work/<name>; its pid is
# in $pid_<name>. A loaded two-core machine can take more than 10 s to bring one up.
start() {  # name port computer-name
  write_config "$1" "$2"
  : >"$work/$1.log"
  COMPUTERNAME="$3" "$tolva" --dir "$work/$1" >>"$work/$1.log" 2>&1 &
  pids+=($!)
  eval "pid_$1=$!"
  wait_for "$work/$1.log" "tolva 起来了" 30 || fail "daemon $1 not up: $(cat "$work/$1.log")"
}

# Runs `tolva service` as the service manager would (umask 077, the test's NOTIFY_SOCKET, which
# the caller listens on) on the service's directory, with a tolva.json naming the test directory
# server; its pid is in $pid_svc. The caller has put tmpfs over /var/lib and /run.
start_service() {  # port notify-socket
  mkdir -p -m 711 /var/lib/tolva
  [ -e /var/lib/tolva/tolva.json ] ||
    (umask 077 && printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": %s\n}\n' \
      "$server_port" "$server_fp" "$1" >/var/lib/tolva/tolva.json)
  : >>"$work/svc.out"
  (umask 077 && NOTIFY_SOCKET="$2" exec "$tolva" service >>"$work/svc.out" 2>&1) &
  pids+=($!)
  pid_svc=$!
}

# The X servers of tests running side by side each take display :0 in their own network
# namespace, and each writes its compiled keymap to the same file for that display while it
# starts: one starts at a time.
xvfb_start_lock() {
  exec 9>/tmp/tolva-xvfb-start.lock
  flock 9
}
xvfb_start_unlock() {
  flock -u 9
  exec 9>&-
}

# A private X screen of WIDTHxHEIGHT on a free display number it picks itself; sets $DISPLAY.
# With a name, several screens run side by side: each one's display is in $display_<name> (and
# $work/display-<name>), and $DISPLAY is the last one started.
start_xvfb() {  # WIDTHxHEIGHT [name]
  local tag="${2:+-$2}"
  xvfb_start_lock
  Xvfb -displayfd 3 -screen 0 "${1}x24" -nolisten tcp -noreset 3>"$work/display$tag" \
    >"$work/xvfb$tag.log" 2>&1 9>&- &
  pids+=($!)
  for i in $(seq 100); do
    [ -s "$work/display$tag" ] && break
    sleep 0.1
  done
  xvfb_start_unlock
  export DISPLAY=":$(head -1 "$work/display$tag")"
  [ -n "${2:-}" ] && eval "display_$2=\$DISPLAY"
  [ "$(xdotool getdisplaygeometry 2>/dev/null)" = "${1/x/ }" ] || {
    echo "FAIL Xvfb did not start: $(cat "$work/xvfb$tag.log")"
    exit 1
  }
}

# Sound for a host's desktop session: a private PulseAudio server whose null sink plays a 440 Hz
# tone, when the tools are there. Sets $sound to 1 when it plays, else 0 with the reason printed.
start_tone() {
  sound=0
  if ! command -v pulseaudio >/dev/null || ! command -v pactl >/dev/null ||
      ! command -v pacat >/dev/null || ! command -v sox >/dev/null; then
    echo "no sound check: pulseaudio, pactl, pacat or sox missing"
    return
  fi
  mkdir -p "$work/pulse" "$work/pulse-home"
  chmod 700 "$work/pulse"
  export XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse"
  export PULSE_SERVER="unix:$work/pulse/native"
  HOME="$work/pulse-home" PULSE_STATE_PATH="$work/pulse-home" DISPLAY= \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --system=no --disable-shm=yes --log-target=file:"$work/pulse.log" \
    -L "module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1" \
    -L "module-null-sink sink_name=tolva_null sink_properties=device.description=Null-Output" \
    -L "module-always-sink" &
  pids+=($!)
  local i
  for i in $(seq 50); do
    pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  if ! pactl info >/dev/null 2>&1; then
    echo "no sound check: PulseAudio did not start"
    return
  fi
  pactl set-default-sink tolva_null
  sox -q -n -t raw -r 48000 -e signed -b 16 -c 2 - synth 120 sine 440 vol 0.5 |
    pacat --playback --raw --rate=48000 --channels=2 --format=s16le --device=tolva_null &
  pids+=($!)
  sound=1
}

# The clipboard of an X display through xclip: set a text, read it, wait until it holds a text.
# xclip's parent returns before its child's claim of the clipboard has reached the server, so
# clip_in waits (up to 5 s) until the display gives the text back.
clip_in() {
  printf '%s' "$2" | DISPLAY="$1" xclip -selection clipboard -i
  wait_clip "$1" "$2" 5 || true
}
clip_out() { DISPLAY="$1" timeout 5 xclip -selection clipboard -o 2>/dev/null; }
wait_clip() {  # display text seconds
  local i
  for i in $(seq $(($3 * 10))); do
    [ "$(clip_out "$1")" = "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

req() { python3 "$client" req "$work/$1/tolva.sock" "$2"; }

id_of() {  # NAME: the device ID once the directory gave one
  local i got
  for i in $(seq 100); do
    got=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["server"]["id"] or "")' \
      "$(req "$1" '{"op":"status"}')" 2>/dev/null)
    [ -n "$got" ] && [ "$got" != None ] && { echo "$got"; return; }
    sleep 0.1
  done
  fail "no ID for $1" >&2
}

# Skips the test (exit 77) unless every tool is on PATH; the packages are named in the message.
need_tools() {  # "Debian packages" tool...
  local packages=$1 tool
  shift
  for tool in "$@"; do
    if ! command -v "$tool" >/dev/null; then
      echo "SKIP: $tool missing (Debian packages $packages)"
      exit 77
    fi
  done
}

# Daemon <name> lets peers in with <password>.
take_password() {  # name password
  req "$1" "{\"op\":\"settings\",\"set\":{\"password\":\"$2\",\"auth\":\"password\"}}" >/dev/null
}

# Daemon <name> proves <password> to <peer>; a refusal fails the test with <what>.
prove_password() {  # name peer password [what]
  local got
  got=$(req "$1" "{\"op\":\"auth\",\"peer\":\"$2\",\"password\":\"$3\"}")
  [ "$got" = '{"ok":true,"why":null}' ] || fail "${4:-password proof}: $got"
}

# A private PulseAudio server for one daemon: a null sink `tolva_null` is its default sink and
# that sink's monitor its default source. Sets $pulse_<name> to the server's address (give it to
# the daemon and the sound tools as PULSE_SERVER); returns 1 when it did not start.
start_pulse() {  # name
  local dir="$work/pulse-$1" server="unix:$work/pulse-$1/run/native" i
  mkdir -p "$dir/run" "$dir/home"
  chmod 700 "$dir/run"
  HOME="$dir/home" PULSE_STATE_PATH="$dir/home" XDG_RUNTIME_DIR="$dir/run" \
    PULSE_RUNTIME_PATH="$dir/run" DISPLAY= \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --system=no --disable-shm=yes --log-target=file:"$dir/pulse.log" \
    -L "module-native-protocol-unix socket=$dir/run/native auth-anonymous=1" \
    -L "module-null-sink sink_name=tolva_null sink_properties=device.description=Null-Output" \
    -L "module-always-sink" &
  pids+=($!)
  for i in $(seq 50); do
    PULSE_SERVER="$server" pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  PULSE_SERVER="$server" pactl info >/dev/null 2>&1 || return 1
  PULSE_SERVER="$server" pactl set-default-sink tolva_null
  PULSE_SERVER="$server" pactl set-default-source tolva_null.monitor
  eval "pulse_$1=\$server"
}

# A TCP echo server on 127.0.0.1:<port>: every connection gets its bytes back and, when the client
# ends its side, the end of the server's.
start_echo() {  # port
  python3 -c 'import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8); print("ready", flush=True)
def echo(c):
    while d := c.recv(1 << 20):
        c.sendall(d)
    c.shutdown(socket.SHUT_WR)
while True:
    c, _ = s.accept(); threading.Thread(target=echo, args=(c,), daemon=True).start()' "$1" \
    >"$work/echo-$1.out" 2>&1 &
  pids+=($!)
  eval "pid_echo_$1=$!"
  wait_for "$work/echo-$1.out" ready 5 || fail "echo server on $1: $(cat "$work/echo-$1.out")"
}

# Sends random bytes to a TCP port on 127.0.0.1 and prints "same" when they all come back.
pump() {  # port bytes
  python3 - "$1" "$2" <<'PY'
import hashlib, os, socket, sys, threading
port, n = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port), timeout=60)
data = os.urandom(1 << 20)
want, got = hashlib.sha256(), hashlib.sha256()
def writer():
    left = n
    while left:
        chunk = data[: min(left, len(data))]
        s.sendall(chunk)
        want.update(chunk)
        left -= len(chunk)
    s.shutdown(socket.SHUT_WR)
t = threading.Thread(target=writer)
t.start()
total = 0
while chunk := s.recv(1 << 20):
    got.update(chunk)
    total += len(chunk)
t.join()
print("same" if total == n and got.digest() == want.digest() else "differs %d" % total)
PY
}

# The VPN's network: named namespaces $n1 and $n2 (and $n3 with "three") joined by veths whose
# end in $n2 is a bridge, 192.168.77.1, .2 and .3; the directory server in $n2 on
# 192.168.77.2:<port>; in1/in2/in3 run a command in each. With "attach", $n1 is this script's own
# namespace (its programs run there as they are). The namespaces go at exit. Skips the test
# (exit 77) without root or /dev/net/tun.
vpn_net() {  # directory-port [three] [attach]
  local dport=$1 three=0 attach=0 a
  shift
  for a in "$@"; do
    [ "$a" = three ] && three=1
    [ "$a" = attach ] && attach=1
  done
  n1="tv1-$$" n2="tv2-$$" n3="tv3-$$"
  if [ "${TOLVA_IN_NETNS}" != root ] || ! ip netns add "$n2" 2>/dev/null; then
    echo "SKIP: needs root for named network namespaces"
    exit 77
  fi
  if ! ip netns exec "$n2" sh -c 'exec 3<>/dev/net/tun' 2>/dev/null; then
    ip netns del "$n2"
    echo "SKIP: no /dev/net/tun"
    exit 77
  fi
  if [ $attach = 1 ]; then
    ip netns attach "$n1" $$
  else
    ip netns add "$n1"
  fi
  [ $three = 1 ] && ip netns add "$n3"
  trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null
        for ns in "$n1" "$n2" "$n3"; do ip netns del "$ns" 2>/dev/null; done; rm -rf "$work"' EXIT
  ip link add v1 netns "$n1" type veth peer name v2 netns "$n2"
  in1 ip link set lo up
  in2 ip link set lo up
  in2 ip link add br0 type bridge
  in2 ip link set v2 master br0
  if [ $three = 1 ]; then
    # C, a second peer of B's on the same LAN.
    ip link add v3 netns "$n3" type veth peer name v4 netns "$n2"
    in3 ip link set lo up
    in2 ip link set v4 master br0
    in3 ip addr add 192.168.77.3/24 dev v3
    in2 ip link set v4 up
    in3 ip link set v3 up
  fi
  in1 ip addr add 192.168.77.1/24 dev v1
  in2 ip addr add 192.168.77.2/24 dev br0
  in1 ip link set v1 up
  in2 ip link set v2 up
  in2 ip link set br0 up
  vpn_port=$dport
  ip netns exec "$n2" "$testdir" --dir "$work/srv" --port "$dport" >"$work/srv.out" 2>"$work/srv.err" &
  pids+=($!)
  wait_for "$work/srv.out" . 5 || fail "directory did not start: $(cat "$work/srv.err")"
  server_fp=$(head -1 "$work/srv.out")
}
in1() { ip netns exec "$n1" "$@"; }
in2() { ip netns exec "$n2" "$@"; }
in3() { ip netns exec "$n3" "$@"; }

# Starts the daemon of $work/<name> in a namespace of vpn_net, with a tolva.json naming its
# directory server unless it has one; its pid is in $pid_<name>.
start_in() {  # name namespace port computer-name [prefix command...]
  local name=$1 ns=$2 port=$3 computer=$4
  shift 4
  mkdir -p -m 700 "$work/$name"
  [ -e "$work/$name/tolva.json" ] ||
    printf '{\n  "server": "192.168.77.2:%s",\n  "server_fp": "%s",\n  "port": %s\n}\n' \
      "$vpn_port" "$server_fp" "$port" >"$work/$name/tolva.json"
  : >"$work/$name.log"
  COMPUTERNAME="$computer" ip netns exec "$ns" "$@" "$tolva" --dir "$work/$name" \
    >>"$work/$name.log" 2>&1 &
  pids+=($!)
  eval "pid_$name=$!"
  wait_for "$work/$name.log" "tolva 起来了" 10 || fail "daemon $name not up: $(cat "$work/$name.log")"
}
stop_daemon() {  # name
  local pid
  eval "pid=\$pid_$1"
  kill -INT "$pid"
  wait "$pid" 2>/dev/null
}
tun_gone() {  # namespace seconds: true once the namespace has no adapter tolva
  local i
  for i in $(seq $(($2 * 10))); do
    ip netns exec "$1" ip link show tolva >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  return 1
}
