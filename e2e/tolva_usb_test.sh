#!/usr/bin/env bash
# USB sharing between two daemons in a private network namespace. On B a scripted share tool
# (TOLVA_TEST_USBIPD) logs its arguments and prints canned state, and a fixture on 127.0.0.1:3240
# stands for the USB/IP server: the device list, an export relayed end to end and undone, devices
# already shared, the import and connect failures, the refusals, and the leftover clean-up at
# start. First, tolva-usbipd itself over a fake sysfs tree with fake usbip programs.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
usbipd_tool="$4"
lib="$(cd "$(dirname "$0")" && pwd)"
client="$lib/ctl_client.py"
fixture="$lib/usbip_fixture.py"

source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD TOLVA_TEST_USBIPD

# ---- tolva-usbipd over a fake sysfs tree: a bound device in use, an unbound one, a hub
sys="$work/sys"
dev="$sys/bus/usb/devices"
mkdir -p "$dev" "$sys/bus/usb/drivers/usbip-host" "$sys/bus/usb/drivers/usbhid" "$work/fakebin"
mkdev() {  # busid class vendor product [serial] [product-name]
  mkdir -p "$dev/$1"
  echo "$2" >"$dev/$1/bDeviceClass"
  echo "$3" >"$dev/$1/idVendor"
  echo "$4" >"$dev/$1/idProduct"
  [ -n "${5:-}" ] && echo "$5" >"$dev/$1/serial"
  [ -n "${6:-}" ] && echo "$6" >"$dev/$1/product"
  return 0
}
mkdev 1-4 00 046d c52b SER1 "USB Receiver"
ln -s ../../drivers/usbip-host "$dev/1-4/driver"
echo 2 >"$dev/1-4/usbip_status"
mkdev 2-1.3 00 0bda 8153 "" "USB 10/100/1000 LAN"
ln -s ../../drivers/usbhid "$dev/2-1.3/driver"
mkdev 1-1 09 05e3 0608 "" "USB2.0 Hub"
mkdir -p "$dev/usb1" "$dev/1-4:1.0"
for prog in usbip usbipd modprobe; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/progs.log"\necho "%s ran"\n' "$prog" "$work" "$prog" \
    >"$work/fakebin/$prog"
  chmod +x "$work/fakebin/$prog"
done
state=$(PATH="$work/fakebin:$PATH" "$usbipd_tool" --sysfs "$sys" --run "$work" state)
python3 - "$state" <<'PY' || fail "tool state: $state"
import json, sys
devs = json.loads(sys.argv[1])["Devices"]
assert [d["BusId"] for d in devs] == ["1-4", "2-1.3"], devs
a, b = devs
assert a["InstanceId"] == "USB\\VID_046D&PID_C52B\\SER1", a
assert a["Description"] == "USB Receiver" and isinstance(a["ClientIPAddress"], str), a
g = a["PersistedGuid"]
assert len(g) == 36 and g == g.lower() and g[14] == "5", a
assert b["InstanceId"] == "USB\\VID_0BDA&PID_8153\\" and b["Description"] == "USB 10/100/1000 LAN", b
assert b["ClientIPAddress"] is None and b["PersistedGuid"] is None, b
PY
out=$(PATH="$work/fakebin:$PATH" "$usbipd_tool" --sysfs "$sys" --run "$work" bind --busid 1-4)
[ "$out" = $'modprobe ran\nusbip ran\nusbipd ran' ] || fail "tool bind output: $out"
[ "$(cat "$work/progs.log")" = $'modprobe usbip-host\nusbip bind -b 1-4\nusbipd -D --pid='"$work/tolva-usbipd.pid" ] ||
  fail "tool bind runs: $(cat "$work/progs.log")"
: >"$work/progs.log"
mkdir -p "$sys/module/usbip_host"
guid=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["Devices"][0]["PersistedGuid"])' "$state")
PATH="$work/fakebin:$PATH" "$usbipd_tool" --sysfs "$sys" --run "$work" unbind --guid "${guid^^}" >/dev/null
PATH="$work/fakebin:$PATH" "$usbipd_tool" --sysfs "$sys" --run "$work" bind --busid '-b;x' 2>/dev/null &&
  fail "tool took a malformed bus ID"
[ "$(cat "$work/progs.log")" = 'usbip unbind -b 1-4' ] ||
  fail "tool unbind by GUID: $(cat "$work/progs.log")"

# ---- the programs where Debian puts them, off a user's PATH (here fakes mounted over /usr/sbin
# in a private mount namespace): the tool finds usbip, usbipd and modprobe there, and so does vqs
sbin="$work/sbin"
mkdir -p "$sbin"
for prog in usbip usbipd modprobe; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/sbin.log"\necho "%s ran"\n' "$prog" "$work" "$prog" \
    >"$sbin/$prog"
  chmod +x "$sbin/$prog"
done
in_sbin() {  # path-prefix command...: runs it with the fakes as /usr/sbin and a user's PATH
  local prefix=$1
  shift
  unshare -m sh -c 'mount --bind "$1" /usr/sbin && shift 2 && PATH="$0:/usr/bin:/bin" exec "$@"' \
    "$prefix" "$sbin" x "$@"
}
rmdir "$sys/module/usbip_host"
out=$(in_sbin /nowhere "$usbipd_tool" --sysfs "$sys" --run "$work" bind --busid 1-4 2>&1)
[ "$out" = $'modprobe ran\nusbip ran\nusbipd ran' ] || fail "tool bind off PATH: $out"
[ "$(cat "$work/sbin.log")" = $'modprobe usbip-host\nusbip bind -b 1-4\nusbipd -D --pid='"$work/tolva-usbipd.pid" ] ||
  fail "tool bind off PATH runs: $(cat "$work/sbin.log")"
mkdir "$sys/module/usbip_host"
# vqs's own list, with the tool installed beside it: no hint, this machine's devices.
out=$(in_sbin /nowhere "$vqs" usb list --json 2>"$work/list.err")
python3 -c 'import json, sys; assert isinstance(json.loads(sys.argv[1]), list)' "$out" &&
  [ ! -s "$work/list.err" ] || fail "vqs usb list off PATH: [$out] [$(cat "$work/list.err")]"

# ---- the server the tool started listens on every address: it stops with the last share (here
# usbip moves the fake tree's driver links, and usbipd starts a process of that name)
stop="$work/stopbin"
mkdir -p "$stop" "$work/daemon"
cp "$(command -v sleep)" "$work/daemon/usbipd"
cat >"$stop/usbipd" <<EOF
#!/bin/sh
for a; do
  case "\$a" in --pid=*) "$work/daemon/usbipd" 300 </dev/null >/dev/null 2>&1 & echo \$! >"\${a#--pid=}" ;; esac
done
EOF
cat >"$stop/usbip" <<EOF
#!/bin/sh
case "\$1" in
bind) ln -sfn ../../drivers/usbip-host "$dev/\$3/driver" ;;
unbind) rm -f "$dev/\$3/driver" ;;
esac
EOF
chmod +x "$stop/usbipd" "$stop/usbip"
in_stop() { PATH="$stop:$PATH" "$usbipd_tool" --sysfs "$sys" --run "$work" "$@"; }
rm -f "$work/tolva-usbipd.pid"
in_stop bind --busid 2-1.3 >/dev/null
server=$(cat "$work/tolva-usbipd.pid" 2>/dev/null)
[ -n "$server" ] && [ "$(cat "/proc/$server/comm" 2>/dev/null)" = usbipd ] ||
  fail "the tool started no server of its own: ${server:-no pid file}"
running() { [ -d "/proc/$1" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null; }
in_stop unbind --busid 2-1.3 >/dev/null
running "$server" || fail "the server stopped while 1-4 was still shared"
out=$(in_stop unbind --guid "$guid")
for i in $(seq 50); do running "$server" || break; sleep 0.1; done
running "$server" && fail "the server outlived the last share"
[ -e "$work/tolva-usbipd.pid" ] && fail "the server's pid file was kept"
[ "$out" = "停了 tolva 起的 usbipd（进程 $server）" ] || fail "tool unbind of the last share: $out"

# ---- two daemons; B's share tool is a script
fake="$work/fake"
mkdir -p "$fake/bin"
for prog in usbip usbipd; do
  printf '#!/bin/sh\nexit 0\n' >"$fake/bin/$prog"
  chmod +x "$fake/bin/$prog"
done
GUID=1f3c2d4e-0000-5000-8000-00000000abcd
dev_state() {  # guid-or-null
  local g=null
  [ "$1" != null ] && g="\"$1\""
  printf '\xef\xbb\xbf{"Devices":[{"BusId":"1-4","InstanceId":"USB\\\\VID_046D&PID_C52B\\\\5&2","Description":"USB Input Device","ClientIPAddress":null,"PersistedGuid":%s},{"BusId":"1-10","InstanceId":"USB\\\\VID_0BDA&PID_8153\\\\1","Description":"LAN","ClientIPAddress":null,"PersistedGuid":null}]}\n' "$g"
}
dev_state null >"$fake/unbound.json"
dev_state "$GUID" >"$fake/bound.json"
cat >"$fake/tolva-usbipd" <<EOF
#!/bin/sh
d="$fake"
echo "\$*" >>"\$d/log"
case "\$1" in
state)
  if [ -f "\$d/state-fails" ]; then echo "state is broken" >&2; exit 1; fi
  cat "\$d/state.json" ;;
bind)
  if [ -f "\$d/bind-already" ]; then
    echo "usbip: error: device on busid \$3 is ALREADY bound to usbip-host" >&2; exit 1
  fi
  cp "\$d/bound.json" "\$d/state.\$\$" && mv "\$d/state.\$\$" "\$d/state.json"; echo "bind device on busid \$3: complete" ;;
unbind)
  cp "\$d/unbound.json" "\$d/state.\$\$" && mv "\$d/state.\$\$" "\$d/state.json"; echo "unbind device on busid: complete" ;;
esac
EOF
chmod +x "$fake/tolva-usbipd"
cp "$fake/unbound.json" "$fake/state.json"

start_directory 31150
start a 40360 甲机
export TOLVA_TEST_USBIPD="$fake/tolva-usbipd"
PATH="$fake/bin:$PATH" start b 40361 乙机
A="$work/a" B=127.0.0.1:40361
take_password b usb-pass-5
VQS_PASSWORD=usb-pass-5 "$vqs" --dir "$A" "$B" auth 2>"$work/auth.err" ||
  fail "auth: $(cat "$work/auth.err")"
[ $failed = 0 ] || exit 1

open_usb() {  # op busid: A's `open` of B's usb service; prints the replies
  req a "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"usb\",\"op\":\"$1\",\"busid\":\"$2\"}}"
}
why_of() { python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print(r["ok"]); print(r.get("why"))' "$1"; }
start_fixture() {  # mode [command prefix and python...]
  local mode=$1
  shift
  [ $# = 0 ] && set -- python3
  "$@" "$fixture" "$mode" >"$work/fixture.out" 2>&1 &
  fixture_pid=$!
  pids+=($fixture_pid)
  wait_for "$work/fixture.out" ready 5 || fail "fixture: $(cat "$work/fixture.out")"
}
stop_fixture() {
  kill "$fixture_pid" 2>/dev/null
  wait "$fixture_pid" 2>/dev/null
}
wait_count() {  # pattern count: true once B's log holds that many lines with the pattern
  local i
  for i in $(seq 100); do
    [ "$(grep -c -- "$1" "$work/b.log")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}
export_relay() {  # prints the reply and "same" when the relayed bytes came back
  python3 "$client" relay "$A/tolva.sock" \
    "{\"op\":\"open\",\"peer\":\"$B\",\"req\":{\"svc\":\"usb\",\"op\":\"export\",\"busid\":\"1-4\"}}" \
    $((1 << 20))
}

# ---- the device list, raw and through vqs
LIST='[{"busid":"1-4","vid_pid":"046d:c52b","name":"USB Input Device","speed":"","driver":""},{"busid":"1-10","vid_pid":"0bda:8153","name":"LAN","speed":"","driver":""}]'
got=$(why_of "$(open_usb list "")")
[ "$got" = "True"$'\n'"$LIST" ] || fail "list: $got"
json=$("$vqs" --dir "$A" "$B" usb list --json)
python3 - "$json" "$LIST" <<'PY' || fail "vqs usb list --json: $json"
import json, sys
assert json.loads(sys.argv[1]) == json.loads(sys.argv[2])
PY

# vqs's own list of this machine goes to the share tool itself.
json=$(PATH="$fake/bin:$PATH" "$vqs" --dir "$A" usb list --json 2>"$work/hint.err")
python3 - "$json" "$LIST" <<'PY' || fail "local vqs usb list --json: $json"
import json, sys
assert json.loads(sys.argv[1]) == json.loads(sys.argv[2])
PY
[ -s "$work/hint.err" ] && fail "hint with the tool there: $(cat "$work/hint.err")"

# ---- an export made by this export: bound, recorded, relayed, unbound, forgotten
: >"$fake/log"
start_fixture reply
# With a server on 3240 the tool starts none.
: >"$work/progs.log"
PATH="$work/fakebin:$PATH" "$usbipd_tool" --sysfs "$sys" --run "$work" bind --busid 1-4 >/dev/null
[ "$(cat "$work/progs.log")" = 'usbip bind -b 1-4' ] ||
  fail "tool bind with a server: $(cat "$work/progs.log")"
relay=$(export_relay)
ANSWER='{"dev":{"busid":"1-4","driver":"usbipd","name":"USB Input Device","speed":"","vid_pid":"046d:c52b"},"devid":65541,"info":{"bcd":4609,"busid":"1-4","busnum":1,"cls":0,"conf":1,"devnum":5,"nconf":1,"nintf":1,"path":"/sys/devices/platform/dummy_hcd.0/usb1/1-4","product":50475,"proto":0,"speed":3,"sub":0,"vendor":1133},"speed":3}'
got=$(why_of "$(echo "$relay" | head -1)")
[ "$got" = "True"$'\n'"$ANSWER" ] || fail "export answer: $got"
[ "$(echo "$relay" | tail -1)" = same ] || fail "export relay: $relay"
wait_for "$work/b.log" "USB 1-4 还回本机了" 10 || fail "no give-back line"
grep -q "\] USB 1-4 经 usbipd 导出了（046d:c52b USB Input Device）" "$work/b.log" ||
  fail "no export line: $(grep USB "$work/b.log")"
grep -q "\] USB 1-4 还回本机了（发 1048576、收 1048576 字节）" "$work/b.log" ||
  fail "give-back line: $(grep USB "$work/b.log")"
[ "$(grep -v '^state$' "$fake/log")" = $'bind --busid 1-4\nunbind --guid '"$GUID" ] ||
  fail "tool runs of the export: $(cat "$fake/log")"
[ -e "$work/b/usb_shares.json" ] && fail "usb_shares.json left: $(cat "$work/b/usb_shares.json")"

# ---- a device the user shared stays shared; so does one whose bind says "already"
cp "$fake/bound.json" "$fake/state.json"
: >"$fake/log"
relay=$(export_relay)
[ "$(echo "$relay" | tail -1)" = same ] || fail "export of a shared device: $relay"
wait_count "还回本机了" 2 || fail "no second give-back line"
grep -q unbind "$fake/log" && fail "a shared device was unbound: $(cat "$fake/log")"
touch "$fake/state-fails" "$fake/bind-already"
cp "$fake/unbound.json" "$fake/state.json"
: >"$fake/log"
relay=$(export_relay)
got=$(why_of "$(echo "$relay" | head -1)")
case "$got" in
  True*'"dev":{"busid":"1-4","driver":"","name":"","speed":"","vid_pid":"046d:c52b"}'*) ;;
  *) fail "export without state: $got" ;;
esac
[ "$(echo "$relay" | tail -1)" = same ] || fail "export without state: $relay"
wait_count "还回本机了" 3 || fail "no third give-back line"
grep -q unbind "$fake/log" && fail "an already bound device was unbound: $(cat "$fake/log")"
[ -e "$work/b/usb_shares.json" ] && fail "usb_shares.json written for a shared device"
rm -f "$fake/state-fails" "$fake/bind-already"
stop_fixture

# ---- a server of another user's on 3240 gets nothing: not the import, not the device
cp "$fake/unbound.json" "$fake/state.json"
# (the system's python: root's own may sit where that user cannot read)
start_fixture reply setpriv --reuid 65534 --regid 65534 --clear-groups /usr/bin/python3
: >"$fake/log"
got=$(why_of "$(open_usb export 1-4)")
[ "$got" = "False"$'\n'"乙机 导出不了 1-4：本机 127.0.0.1:3240 上听着的不是 root 的 usbipd（uid 65534）：不把 USB 设备交给它" ] ||
  fail "a server of uid 65534: $got"
grep -q request "$work/fixture.out" && fail "the server of uid 65534 got the import request"
grep -q "unbind --guid $GUID" "$fake/log" || fail "uid 65534: not unbound: $(cat "$fake/log")"
stop_fixture

# ---- failures: a silent server, no server, the refusals
cp "$fake/unbound.json" "$fake/state.json"
start_fixture silent
: >"$fake/log"
got=$(why_of "$(open_usb export 1-4)")
[ "$got" = "False"$'\n'"乙机 导出不了 1-4：usbipd 15 秒没回导入应答" ] || fail "silent server: $got"
grep -q "unbind --guid $GUID" "$fake/log" || fail "silent server: not unbound: $(cat "$fake/log")"
stop_fixture
: >"$fake/log"
started=$(date +%s)
got=$(why_of "$(open_usb export 1-4)")
took=$(($(date +%s) - started))
[ "$got" = "False"$'\n'"乙机 导出不了 1-4：连不上本机的 usbipd（127.0.0.1:3240）：usbipd 服务没在跑？" ] ||
  fail "no server: $got"
[ $took -ge 9 ] || fail "no server: gave up after $took s"
grep -q "unbind --guid $GUID" "$fake/log" || fail "no server: not unbound: $(cat "$fake/log")"
got=$(why_of "$(open_usb LIST "")")
[ "$got" = "False"$'\n'"USB 不认识 LIST（只有 list、export、install）" ] || fail "LIST: $got"
: >"$fake/log"
got=$(why_of "$(open_usb export abc)")
[ "$got" = "False"$'\n'"abc 不是 USB 设备的 busid（像 1-2、3-1.4）" ] || fail "abc: $got"
[ -s "$fake/log" ] && fail "a tool ran for a malformed bus ID: $(cat "$fake/log")"

# ---- leftovers of an interrupted export are undone at the next start
kill -INT "$pid_b"
wait "$pid_b"
printf '["g1"]' >"$work/b/usb_shares.json"
dev_state g1 >"$fake/state.json"
: >"$fake/log"
PATH="$fake/bin:$PATH" start b 40361 乙机
wait_for "$work/b.log" "取消上次留下的 USB 共享 g1（tolva 导出到一半停了）" 10 ||
  fail "no leftover line: $(cat "$work/b.log")"
for i in $(seq 50); do
  [ -e "$work/b/usb_shares.json" ] || break
  sleep 0.1
done
[ -e "$work/b/usb_shares.json" ] && fail "usb_shares.json kept: $(cat "$work/b/usb_shares.json")"
grep -qx "unbind --guid g1" "$fake/log" || fail "leftover not unbound: $(cat "$fake/log")"

# ---- without the share tool
kill -INT "$pid_b"
wait "$pid_b"
TOLVA_TEST_USBIPD="$work/none" PATH="$fake/bin:$PATH" start b 40361 乙机
MISSING="乙机 上没有 tolva-usbipd（分享 USB 设备的帮手，跟 tolva 装在一起）：在它上面重装 tolva"
got=$(why_of "$(open_usb list "")")
[ "$got" = "False"$'\n'"$MISSING" ] || fail "list without tool: $got"
got=$(why_of "$(open_usb export 1-4)")
[ "$got" = "False"$'\n'"$MISSING" ] || fail "export without tool: $got"

# vqs's own list of this machine, without the tool: the hint, then an empty list.
out=$(TOLVA_TEST_USBIPD="$work/none" "$vqs" --dir "$A" usb list --json 2>"$work/hint.err")
[ "$out" = "[]" ] || fail "local list: $out"
grep -qx "没找到 tolva-usbipd（分享 USB 设备的帮手，跟 tolva、vqs 装在一起），列不出、也分享不了本机的 USB 设备：重装 tolva" "$work/hint.err" ||
  fail "no hint: $(cat "$work/hint.err")"

[ $failed = 0 ] && echo "PASS"
exit $failed
