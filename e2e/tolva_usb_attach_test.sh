#!/usr/bin/env bash
# Attaching a peer's USB device between two daemons in a private network namespace. B shares
# through a scripted share tool and a fixture on 127.0.0.1:3240, as in the sharing test. A runs
# the kernel's usbip where it is installed (this kernel has no virtual host controller, so the
# attach stops there), then a scripted usbip: numbers, the relay end to end, detaching by number,
# by bus ID and by peer, the peer ending the export, an unlisted port, a foreign connection to
# the listener. First the installation through a scripted installer.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
lib="$(cd "$(dirname "$0")" && pwd)"
client="$lib/ctl_client.py"
fixture="$lib/usbip_fixture.py"

source "$lib/netns_lib.sh"
source "$lib/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD TOLVA_TEST_USBIPD TOLVA_TEST_USB_INSTALL
# The programs are where the search path puts them, never this machine's own in /usr/sbin.
export TOLVA_TEST_SYSTEM_DIRS="$work/no-sbin"

# ---- B's share tool, as in the sharing test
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
  printf '{"Devices":[{"BusId":"1-4","InstanceId":"USB\\\\VID_046D&PID_C52B\\\\5&2","Description":"USB Input Device","ClientIPAddress":null,"PersistedGuid":%s}]}\n' "$g"
}
dev_state null >"$fake/unbound.json"
dev_state "$GUID" >"$fake/bound.json"
cat >"$fake/tolva-usbipd" <<EOS
#!/bin/sh
d="$fake"
echo "\$*" >>"\$d/log"
case "\$1" in
state) cat "\$d/state.json" ;;
bind) cp "\$d/bound.json" "\$d/state.\$\$" && mv "\$d/state.\$\$" "\$d/state.json"; echo "bind device on busid \$3: complete" ;;
unbind) cp "\$d/unbound.json" "\$d/state.\$\$" && mv "\$d/state.\$\$" "\$d/state.json"; echo "unbind device on busid: complete" ;;
esac
EOS
chmod +x "$fake/tolva-usbipd"
cp "$fake/unbound.json" "$fake/state.json"

# ---- A's programs: its search path starts with $abin, empty until the installer fills it
abin="$work/abin"
fk="$work/fk"
mkdir -p "$abin" "$fk"
cat >"$work/usbip" <<EOS
#!/bin/sh
[ -f "$fk/real" ] && exec /usr/sbin/usbip "\$@"
FAKE_USBIP_DIR="$fk" exec python3 "$lib/usbip_attach_fake.py" "\$@"
EOS
chmod +x "$work/usbip"
# The daemon loads the virtual host controller itself, with the modprobe on its path.
printf '#!/bin/sh\n[ -x /usr/sbin/modprobe ] && exec /usr/sbin/modprobe "$@"\nexit 1\n' >"$abin/modprobe"
chmod +x "$abin/modprobe"
cat >"$work/install.sh" <<EOS
#!/bin/sh
echo "ran \$*" >>"$work/install.log"
[ -f "$work/install-fails" ] && exit 100
sleep 1
cp "$work/usbip" "$abin/usbip"
printf '#!/bin/sh\nexit 0\n' >"$abin/usbipd"
chmod +x "$abin/usbipd"
echo "installed"
EOS
chmod +x "$work/install.sh"

start_directory 31170
export TOLVA_TEST_USBIPD="$fake/tolva-usbipd"
PATH="$abin:/usr/local/bin:/usr/bin:/bin" TOLVA_TEST_USB_INSTALL="$work/install.sh" \
  start a 40370 甲机
PATH="$fake/bin:$PATH" start b 40371 乙机
A="$work/a" B=127.0.0.1:40371
take_password b usb-pass-6
VQS_PASSWORD=usb-pass-6 "$vqs" --dir "$A" "$B" auth 2>"$work/auth.err" ||
  fail "auth: $(cat "$work/auth.err")"
[ $failed = 0 ] || exit 1

# ---- installation: a failing installer, then two installs at once that run it once
touch "$work/install-fails"
out=$("$vqs" --dir "$A" usb install 2>&1)
[ "$out" = $'装 USB/IP 工具 usbip、usbipd（第一次要下载、装，一两分钟）……\nvqs：USB 接入工具 usbip没装上（退出码 Some(100)）。要 root：tolva 装成系统服务时就是 root' ] ||
  fail "failing install: $out"
[ "$(cat "$work/install.log")" = "ran " ] || fail "failing install runs: $(cat "$work/install.log")"
rm "$work/install-fails"
: >"$work/install.log"
"$vqs" --dir "$A" usb install >"$work/inst1.out" 2>/dev/null &
first=$!
"$vqs" --dir "$A" usb install >"$work/inst2.out" 2>/dev/null
wait $first
INSTALLED="装好了：接入工具 usbip（$abin/usbip）、分享工具 usbipd（$fake/tolva-usbipd）"
for f in inst1 inst2; do
  [ "$(cat "$work/$f.out")" = "$INSTALLED" ] || fail "install $f: $(cat "$work/$f.out")"
done
[ "$(cat "$work/install.log")" = "ran " ] || fail "concurrent installs: $(cat "$work/install.log")"
grep -q "装USB 接入工具 usbip：静默安装 $work/install.sh" "$work/a.log" ||
  fail "no install line: $(grep 装 "$work/a.log")"
# A peer's install finds B's driver there and answers at once.
out=$("$vqs" --dir "$A" "$B" usb install 2>/dev/null)
[ "$out" = "乙机 的 USB 分享工具 usbipd 装好了（$fake/tolva-usbipd）" ] || fail "peer install: $out"

start_fixture() {  # mode
  python3 "$fixture" "$1" >"$work/fixture.out" 2>&1 &
  fixture_pid=$!
  pids+=($fixture_pid)
  wait_for "$work/fixture.out" ready 5 || fail "fixture: $(cat "$work/fixture.out")"
}
wait_count() {  # file pattern count: true once the file holds that many lines with the pattern
  local i
  for i in $(seq 100); do
    [ "$(grep -c -- "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 1
}
attached_line() {  # number port
  echo "接上了：$B 的 1-4（046d:c52b USB Input Device）→ 本机虚拟 USB 口 $2，编号 $1；在后台，vqs usb detach $1 拔掉"
}
start_fixture bye

# ---- the kernel's usbip: it imports from our listener; without a virtual host controller that
# loads (this kernel has no USB core) it stops there, else the device attaches for real
first=1
if [ -x /usr/sbin/usbip ]; then
  touch "$fk/real"
  : >"$fake/log"
  out=$("$vqs" --dir "$A" "$B" usb attach 1-4 2>&1)
  grep -q 'usbip \["attach", "-r", "127.0.0.1", "-t", "[0-9]*", "-b", "1-4"\] 没连过来就退了：' \
    "$work/a.log" || fail "no form-1 line: $(grep usbip "$work/a.log")"
  if /usr/sbin/modprobe -n vhci-hcd 2>/dev/null; then
    case "$out" in
      "接上了：$B 的 1-4（046d:c52b USB Input Device）→ 本机虚拟 USB 口 "*"，编号 1；"*) ;;
      *) fail "real attach: $out" ;;
    esac
    /usr/sbin/usbip port | grep -q "usbip://127.0.0.1:[0-9]*/1-4" || fail "usbip port: not listed"
    out=$("$vqs" --dir "$A" usb detach 1)
    [ "$out" = "拔掉了：$B 的 1-4" ] || fail "real detach: $out"
    for i in $(seq 50); do
      /usr/sbin/usbip port 2>/dev/null | grep -q "usbip://127.0.0.1:[0-9]*/1-4" || break
      sleep 0.1
    done
    /usr/sbin/usbip port 2>/dev/null | grep -q "usbip://127.0.0.1:[0-9]*/1-4" &&
      fail "still attached after detach"
    first=2
  else
    echo "the kernel's usbip: $out"
    case "$out" in
      "vqs：usbip attach 没成："*"open vhci_driver"*) ;;
      *) fail "real usbip: $out" ;;
    esac
    [ "$("$vqs" --dir "$A" usb)" = "没有接着的 USB 设备" ] || fail "listed after a failed attach"
    echo "SKIP a real attach: vhci-hcd cannot be loaded here"
  fi
  wait_count "$work/b.log" "USB 1-4 还回本机了" 1 || fail "B's export did not end"
  wait_count "$fake/log" "unbind --guid $GUID" 1 || fail "B did not unbind: $(cat "$fake/log")"
  rm "$fk/real"
else
  echo "SKIP the kernel's usbip: not installed"
fi
# The numbers the attaches below get, and how many exports B has given back before them.
num() { echo $(($1 + first - 1)); }
backs=$(grep -c "USB 1-4 还回本机了" "$work/b.log")

# ---- the scripted usbip: attach, relay, number 1
: >"$fake/log"
out=$("$vqs" --dir "$A" "$B" usb attach 1-4 2>&1)
[ "$out" = "$(attached_line "$(num 1)" 3)" ] || fail "attach 1: $out"
grep -q "USB 接上了：$B 的 1-4（046d:c52b USB Input Device）→ 本机 vhci-hcd 口 3，编号 $(num 1)" \
  "$work/a.log" || fail "no attach line: $(grep USB "$work/a.log")"
grep -qx "reply 1-4 1/5 speed 3 046d:c52b" "$fk/log" || fail "import reply: $(cat "$fk/log")"
wait_for "$fk/log" "^echo PING-1$" 5 || fail "no bytes back through B: $(cat "$fk/log")"
listed=$("$vqs" --dir "$A" usb)
case "$listed" in *"$(num 1)  $B 的 1-4"*"本机口 3") ;; *) fail "usbs: $listed" ;; esac
# The next number is not attached: nothing is detached.
out=$("$vqs" --dir "$A" usb detach "$(num 2)" 2>&1)
[ "$out" = "vqs：本机没接着 $(num 2)（vqs usb 看）" ] || fail "detach of an absent number: $out"
[ "$("$vqs" --dir "$A" usb)" = "$listed" ] || fail "detach of an absent number changed the list"
out=$("$vqs" --dir "$A" usb detach "$(num 1)")
[ "$out" = "拔掉了：$B 的 1-4" ] || fail "detach 1: $out"
wait_for "$fk/log" "^detach -p 3$" 5 || fail "no detach command: $(cat "$fk/log")"
wait_for "$fk/log" "^relay closed$" 5 || fail "relay not closed: $(cat "$fk/log")"
wait_count "$work/b.log" "USB 1-4 还回本机了" $((backs + 1)) || fail "B's export did not end after detach"
[ "$("$vqs" --dir "$A" usb)" = "没有接着的 USB 设备" ] || fail "listed after detach"

# ---- numbers go on; "+2", the bus ID and peer:busid select
n=$(num 2)
for sel in "+$n" "1-4" "$B:1-4"; do
  out=$("$vqs" --dir "$A" "$B" usb attach 1-4 2>&1)
  [ "$out" = "$(attached_line "$n" 3)" ] || fail "attach $n: $out"
  out=$("$vqs" --dir "$A" usb detach "$sel")
  [ "$out" = "拔掉了：$B 的 1-4" ] || fail "detach $sel: $out"
  n=$((n + 1))
done
out=$("$vqs" --dir "$A" usb detach "9:1-4" 2>&1)
[ "$out" = "vqs：本机没接着 9:1-4（vqs usb 看）" ] || fail "detach of another peer: $out"

# ---- B ends the export: the relay ends, the port is unplugged, the entry goes
: >"$fk/log"
out=$("$vqs" --dir "$A" "$B" usb attach 1-4 2>&1)
[ "$out" = "$(attached_line "$(num 5)" 3)" ] || fail "attach 5: $out"
wait_for "$fk/log" "^echo PING-1$" 5 || fail "no echo before bye"
touch "$fk/bye"
wait_for "$work/a.log" "USB $B 的 1-4 断了（对方停了），本机口 3 拔掉" 10 ||
  fail "no end line: $(grep USB "$work/a.log")"
wait_for "$fk/log" "^detach -p 3$" 5 || fail "no detach after the peer ended: $(cat "$fk/log")"
[ "$("$vqs" --dir "$A" usb)" = "没有接着的 USB 设备" ] || fail "listed after the peer ended"

# ---- a port the listing does not show: 0, and no detach command
# Every device still attached above ends with the fixture, each with its own detach of the fake's
# port 3: let those finish writing before the log starts again.
for _ in $(seq 25); do
  before=$(wc -c <"$fk/log")
  sleep 0.2
  [ "$(wc -c <"$fk/log")" = "$before" ] && break
done
touch "$fk/no-port-entry"
: >"$fk/log"
out=$("$vqs" --dir "$A" "$B" usb attach 1-4 2>&1)
[ "$out" = "$(attached_line "$(num 6)" 0)" ] || fail "attach without port: $out"
out=$("$vqs" --dir "$A" usb detach "$(num 6)")
[ "$out" = "拔掉了：$B 的 1-4" ] || fail "detach 6: $out"
wait_for "$fk/log" "^relay closed$" 5 || fail "relay 6 not closed"
grep -q "^detach" "$fk/log" && fail "detach command for an unknown port: $(cat "$fk/log")"
rm "$fk/no-port-entry"

# ---- another program's connection to the listener is closed; the attach completes
touch "$fk/intruder"
: >"$fk/log"
out=$("$vqs" --dir "$A" "$B" usb attach 1-4 2>&1)
[ "$out" = "$(attached_line "$(num 7)" 3)" ] || fail "attach with an intruder: $out"
grep -qx "intruder closed" "$fk/log" || fail "intruder: $(cat "$fk/log")"
grep -q "有别的程序连过来" "$work/a.log" || fail "no intruder line"
rm "$fk/intruder"
"$vqs" --dir "$A" usb detach "$(num 7)" >/dev/null || fail "detach 7"

# ---- refusals before anything runs
out=$("$vqs" --dir "$A" "$B" usb attach abc 2>&1)
[ "$out" = "vqs：abc 不是 busid（像 1-2、3-1.4；vqs $B usb list 看）" ] || fail "abc: $out"

[ $failed = 0 ] && echo "PASS"
exit $failed
