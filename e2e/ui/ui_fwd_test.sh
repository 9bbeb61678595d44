#!/usr/bin/env bash
# The forward tab in a real window against real daemons: tolva-app uses daemon A (started apart)
# and adds a forward to an echo server on B (a missing local port first gets the range toast and
# sends nothing), whose bytes go both ways; its row's delete button removes it from A's forwards
# and A's tolva.json. Remote Desktop with a listener on B's port 3389 makes a forward without keep
# and runs a recording xfreerdp detached with one argument, a second launch reuses it, and a
# closed port gives the toast's extra line. The serial and USB kinds show their notices; a Linux
# peer (C, as every daemon here says unless told otherwise) has no Remote Desktop section.
set -u
ui_app="$1"
library="$2"
tolva="$3"
testdir="$4"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
need_tools "xdotool, openbox, trayer, imagemagick" xdotool openbox trayer import
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software \
  TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD TOLVA_TEST_OS

saved_forwards() {  # A's tolva.json forwards as JSON
  python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])).get("forwards", [])))' \
    "$work/a/tolva.json"
}
started=$(date +%s.%N)

pA=40610 pB=40611 pC=40612 echo_port=40620 local_port=40630
start_directory 31280
TOLVA_TEST_OS=windows start b $pB 乙机
take_password b fwd-ui-pw-3
B=$(my_id b)
start c $pC 丙机
take_password c fwd-ui-pw-3
C=$(my_id c)
[ -n "$B" ] && [ -n "$C" ] || { fail "no device IDs: B '$B', C '$C'"; exit 1; }
write_config a $pA
python3 - "$work/a/tolva.json" <<'PY'
import json, sys
c = json.load(open(sys.argv[1]))
c["ui"] = {"lang": "en"}
json.dump(c, open(sys.argv[1], "w"), indent=2)
PY
start a $pA 甲机
prove_password a "$B" fwd-ui-pw-3 "A's login on B"
prove_password a "$C" fwd-ui-pw-3 "A's login on C"

# The user's Remote Desktop client: records its arguments and whether it leads a session of
# its own.
mkdir -p "$work/bin"
cat >"$work/bin/xfreerdp" <<SH
#!/bin/sh
printf '%s\n' "\$*" >>"$work/xfreerdp.args"
[ "\$(ps -o sid= -p \$\$ | tr -d ' ')" = "\$\$" ] && echo detached >>"$work/xfreerdp.args"
SH
chmod +x "$work/bin/xfreerdp"

start_desktop a 1280x900
PATH="$work/bin:$PATH" TOLVA_DIR="$work/a" TOLVA_FFI_LIB="$library" start_app a
ui_wait my-id 90 >/dev/null || fail "no my-id: $(cat "$work/app-a.out")"
ui_fill peer-id "$B"
ui_wait "layer-$B" 60 >/dev/null || fail "no session page for B"
ui_click session-tab-3
ui_wait fwd-local 60 >/dev/null || fail "no forward tab: $(tail -5 "$work/app-a.out")"
ui_wait fwd-none 30 >/dev/null || fail "B has forwards at the start"
stamp "forward tab"

# ---- a forward to B's echo server, bytes both ways, removed by its row's button
start_echo $echo_port
# The port's submit key without a local port: the range toast, nothing sent.
ui_fill fwd-port $echo_port
ui_toast is "Local port / Port：1–65535" 30 >/dev/null || fail "no range toast: '$(text_of toast 2>/dev/null)'"
[ "$(req a '{"op":"forwards"}')" = "[]" ] || fail "a forward without a local port: $(req a '{"op":"forwards"}')"
ui_fill fwd-local $local_port
# A click Add took empties the form (or disables Add while it adds).
added="Added：127.0.0.1:$local_port → 127.0.0.1:$echo_port"
ui_press fwd-add 'ui_enabled fwd-add && [ "$(text_of fwd-local)" = $local_port ]' \
  'ui_toast is "$added" 30 >/dev/null' || ui_toast is "$added" 60 >/dev/null ||
  fail "no added toast: '$(text_of toast 2>/dev/null)'"
ui_wait fwd-row-0 "127.0.0.1:$local_port  →  127.0.0.1:$echo_port" 30 >/dev/null ||
  fail "no row: '$(text_of fwd-row-0 2>/dev/null)'"
[ "$(text_of fwd-local)" = "" ] && [ "$(text_of fwd-port)" = "" ] &&
  [ "$(text_of fwd-host)" = 127.0.0.1 ] || fail "the form after the add: local '$(text_of fwd-local)', port '$(text_of fwd-port)', host '$(text_of fwd-host)'"
[ "$(pump $local_port $((4 << 20)))" = same ] || fail "4 MiB through the forward"
[ "$(field "$(saved_forwards)" 'len(j)')" = 1 ] || fail "A's tolva.json: $(saved_forwards)"
ui_wait fwd-remove-0 20 >/dev/null || fail "the saved forward has no delete button"
ui_shot fwd-added
ui_close fwd-remove-0 fwd-remove-0 30 && ui_wait fwd-none 30 >/dev/null || fail "the row stayed"
[ "$(req a '{"op":"forwards"}')" = "[]" ] || fail "A's forwards after the removal: $(req a '{"op":"forwards"}')"
[ "$(saved_forwards)" = "[]" ] || fail "A's tolva.json after the removal: $(saved_forwards)"
stamp "forward added, carried, removed"

# ---- Remote Desktop through a forward of its own
start_echo 3389
ui_wait rdp-section 60 >/dev/null || fail "no Remote Desktop section for B"
ui_click rdp-open
ui_match rdp-note '^Forwarded 127\.0\.0\.1:[0-9]+ → Remote Desktop on the device; started xfreerdp /v:127\.0\.0\.1:[0-9]+$' 60 ||
  fail "no launch note: '$(text_of rdp-note 2>/dev/null)', toast '$(text_of toast 2>/dev/null)'"
list=$(req a '{"op":"forwards"}')
rdp_port=$(field "$list" '[f["listen"].split(":")[1] for f in j if f["port"] == 3389][0]')
[ "$(field "$list" 'len(j), j[0]["host"], j[0]["config"], j[0]["peer"]')" = "1 127.0.0.1 False $B" ] ||
  fail "the Remote Desktop forward: $list"
[ "$(saved_forwards)" = "[]" ] || fail "the Remote Desktop forward was saved: $(saved_forwards)"
end=$((SECONDS + 30))
until [ -s "$work/xfreerdp.args" ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
[ "$(cat "$work/xfreerdp.args" 2>/dev/null)" = "$(printf '/v:127.0.0.1:%s\ndetached' "$rdp_port")" ] ||
  fail "xfreerdp ran with: $(cat "$work/xfreerdp.args" 2>/dev/null)"
ui_wait rdp-copy "127.0.0.1:$rdp_port" 30 >/dev/null || fail "copy button: '$(text_of rdp-copy 2>/dev/null)'"
ui_wait fwd-row-0 "127.0.0.1:$rdp_port  →  127.0.0.1:3389" 30 >/dev/null || fail "no RDP row"
[ "$(pump "$rdp_port" 65536)" = same ] || fail "bytes through the Remote Desktop forward"
ui_shot fwd-rdp
ui_click rdp-open
end=$((SECONDS + 30))
until [ "$(grep -c /v: "$work/xfreerdp.args")" = 2 ] || [ $SECONDS -ge $end ]; do sleep 0.1; done
[ "$(grep /v: "$work/xfreerdp.args" | sort -u)" = "/v:127.0.0.1:$rdp_port" ] &&
  [ "$(grep -c /v: "$work/xfreerdp.args")" = 2 ] || fail "the second launch: $(cat "$work/xfreerdp.args")"
[ "$(field "$(req a '{"op":"forwards"}')" 'len(j)')" = 1 ] || fail "the second launch made a forward: $(req a '{"op":"forwards"}')"
# No listener on B's port 3389: B's answer with the toast's extra line.
kill "$pid_echo_3389"
wait "$pid_echo_3389" 2>/dev/null
ui_click rdp-open
ui_toast match '^127\.0\.0\.1:3389 连不上：.*\nRemote Desktop is off on the device: turn it on in Settings → System → Remote Desktop there$' 60 >/dev/null ||
  fail "closed port toast: '$(text_of toast 2>/dev/null)'"
ui_shot fwd-rdp-closed
stamp "Remote Desktop"

# ---- the serial and USB kinds
ui_click fwd-kind-serial
ui_wait serial-why "Serial ports cannot be mapped yet: this tolva has no serial port mapping" 30 >/dev/null ||
  fail "serial notice: '$(text_of serial-why 2>/dev/null)'"
ui_gone fwd-local 2 || fail "the port form shows with the serial kind"
ui_click fwd-kind-usb
ui_wait usb-why "USB devices are shared with vqs: vqs <ID> usb list, vqs <ID> usb attach <busid> (not in this window yet)" 30 >/dev/null ||
  fail "USB notice: '$(text_of usb-why 2>/dev/null)'"
ui_shot fwd-usb
ui_click fwd-kind-port
ui_wait fwd-local 30 >/dev/null || fail "the ports kind did not come back"

# ---- a peer that runs Linux has no Remote Desktop section
ui_click strip-home
ui_wait peer-id 30 >/dev/null || fail "no home page"
ui_fill peer-id "$C"
ui_wait "layer-$C" 60 >/dev/null || fail "no session page for C"
ui_click session-tab-3
ui_wait "forward-tab-$C" 60 >/dev/null || fail "no forward tab for C"
end=$((SECONDS + 60)) os=""
until [ "$os" = linux ] || [ $SECONDS -ge $end ]; do
  os=$(field "$(req a '{"op":"settings"}')" 'j["ui"].get("desk", {}).get("'"$C"'", {}).get("peer_os")')
  [ "$os" = linux ] || sleep 0.2
done
[ "$os" = linux ] || fail "no probe of C stored its system"
ui_gone rdp-section 3 || fail "a Remote Desktop section for C"
ui_shot fwd-linux-peer
stamp "ui_fwd_e2e"
if [ "$failed" != 0 ]; then
  echo "---- app"; tail -30 "$work/app-a.out"
  echo "---- A's log"; tail -20 "$work/a.log"
fi
exit $failed
