#!/usr/bin/env bash
# The user interface's application state over the real libtolva_ffi, without a window: before
# any start the request layer reports no daemon; boot starts the daemon in the program's process
# with the test's tolva.json (a directory server on loopback), gets a device ID and the events'
# "hello"; a link sent by another local program reaches the link queue; a peer's access request
# is pending until the daemon stops, and the subscription comes back 2 s after the drop. The
# default tolva.json names the daemon's own default server.
set -u
program="$1"
library="$2"
testdir="$3"
tolva="$4"
wire="$5"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
export QT_QPA_PLATFORM=offscreen
unset SPDLOG_LEVEL TOLVA_LOG

# ---- the default file's server and pin are the daemon's own defaults
mkdir "$work/empty" "$work/ui-default"
"$wire" config "$work/empty" >/dev/null 2>&1 || fail "tolva-wire config"
"$program" ensure-config "$work/ui-default" || fail "ensure-config"
python3 - "$work/empty/tolva.json" "$work/ui-default/tolva.json" <<'PY' || fail "default server"
import json, sys
daemon, ui = (json.load(open(p)) for p in sys.argv[1:3])
assert list(ui) == ["server", "server_fp", "name", "auth", "accept_click", "accept_otp", "allow"], ui
assert (ui["server"], ui["server_fp"]) == (daemon["server"], daemon["server_fp"]), (ui, daemon)
PY

# ---- the application state, a daemon in its process
start_directory 31190
export TOLVA_DIR="$work/app"
mkdir -m 700 "$TOLVA_DIR"
printf '{\n  "server": "127.0.0.1:31190",\n  "server_fp": "%s",\n  "port": 40390,\n  "auth": "ask"\n}\n' \
  "$server_fp" >"$TOLVA_DIR/tolva.json"
TOLVA_FFI_LIB="$library" "$program" run >"$work/app.out" 2>&1 &
app=$!
pids+=($app)

wait_for "$work/app.out" '^ready [0-9]\{9\}$' 90 || fail "no device ID: $(cat "$work/app.out")"
wait_for "$work/app.out" '^hello' 30 || fail "no hello: $(cat "$work/app.out")"
got=$(python3 "$client" req "$TOLVA_DIR/tolva.sock" \
  '{"op":"link","url":"tolva://terminal/123456789","token":"t"}')
[ "$got" = '{"ok":true,"ui":true}' ] || fail "link request: $got"
wait_for "$work/app.out" '^link 123456789$' 30 || fail "link not queued: $(cat "$work/app.out")"

# A peer's request waits for this machine's user.
start b 40391 乙机
python3 "$client" req "$work/b/tolva.sock" \
  '{"op":"open","peer":"127.0.0.1:40390","req":{"svc":"list","path":"/"}}' >"$work/list.out" 2>&1 &
pids+=($!)
wait_for "$work/app.out" '^ask [0-9]' 60 || fail "no pending ask: $(cat "$work/app.out")"

wait "$app"
rc=$?
grep -q '^done$' "$work/app.out" && [ "$rc" = 0 ] || fail "program ended with $rc: $(cat "$work/app.out")"
if [ "$failed" != 0 ]; then
  echo "---- program"
  cat "$work/app.out"
  echo "---- tolva.log"
  cat "$TOLVA_DIR/tolva.log" 2>/dev/null | tail -50
fi
exit "$failed"
