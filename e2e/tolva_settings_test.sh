#!/usr/bin/env bash
# The settings request and the update check of a running daemon, inside a private network
# namespace: refusals with their texts, the device key file, a rewrite of tolva.json that keeps
# what it does not know, and the update check against a loopback HTTPS manifest server whose
# authority the test makes (and switched off by an empty TOLVA_NO_UPDATE_CHECK).
set -u
tolva="$1"
testdir="$2"
client="$(dirname "$0")/ctl_client.py"

source "$(dirname "$0")/netns_lib.sh"
export COMPUTERNAME=测试机 NO_COLOR=1
export TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_NO_UPDATE_CHECK TOLVA_UPDATE_DELAY TOLVA_UPDATE_URL

"$testdir" --dir "$work/srv" --port 31160 >"$work/srv.out" 2>"$work/srv.err" &
pids+=($!)
wait_for "$work/srv.out" . 5 || fail "directory did not start: $(cat "$work/srv.err")"
server_fp=$(head -1 "$work/srv.out")

# A throwaway authority and a server certificate for 127.0.0.1 and localhost.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=tolva settings test authority" -keyout "$work/ca.key" -out "$work/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  2>"$work/openssl.err" &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$work/web.key" -out "$work/web.csr" 2>>"$work/openssl.err" &&
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$work/web.ext" &&
  openssl x509 -req -in "$work/web.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/web.ext" -out "$work/web.pem" 2>>"$work/openssl.err" ||
  { echo "FAIL cannot make certificates: $(cat "$work/openssl.err")"; exit 1; }

# The manifest server: one line per request in web.log.
cat >"$work/manifest.json" <<'EOF'
{"version": "1.0.99", "files": {"windows": "x", "linux": "https://dl.example.invalid/tolva-1.0.99.tar.gz"}, "notes": "修了好多", "date": null}
EOF
cat >"$work/web.py" <<'EOF'
import http.server, ssl, sys
work = sys.argv[1]
class Manifest(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(work + "/web.log", "a") as log:
            print(self.requestline, "|", self.headers.get("Host"), flush=True, file=log)
        body = open(work + "/manifest.json", "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(work + "/web.pem", work + "/web.key")
srv = http.server.HTTPServer(("127.0.0.1", 40443), Manifest)
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("up", flush=True)
srv.serve_forever()
EOF
python3 "$work/web.py" "$work" >"$work/web.out" 2>"$work/web.err" &
pids+=($!)
wait_for "$work/web.out" up 5 || fail "manifest server did not start: $(cat "$work/web.err")"
touch "$work/web.log"
manifest_url="https://localhost:40443/tolva-latest.json"

D="$work/d"
mkdir -m 700 "$D"
# Members no version of the daemon knows, written by hand in an order and indentation of its own.
cat >"$D/tolva.json" <<EOF
{
    "zz_hand_added": {"keep": [1, "二", {"y": true, "x": null}]},
    "server": "127.0.0.1:31160", "server_fp": "$server_fp",
    "port": 40320,
    "Aa_first": 1.5
}
EOF
sock="$D/tolva.sock"
req() { python3 "$client" req "$sock" "$1"; }
expect() {  # request, wanted answer
  local got
  got=$(req "$1")
  [ "$got" = "$2" ] || fail "$1: got $got, want $2"
}
start_daemon() {  # log file, extra environment...
  local log="$1"
  shift
  env "$@" "$tolva" --dir "$D" >"$log" 2>&1 &
  pid=$!
  pids+=($pid)
  wait_for "$log" "tolva 起来了" 10 || fail "daemon not up: $(cat "$log")"
}
stop_daemon() {
  kill -INT "$pid"
  wait "$pid"
}
# Waits up to $1 seconds for status to carry an update record; prints it.
status_update() {
  local i
  for i in $(seq $(($1 * 10))); do
    req '{"op":"status"}' | python3 -c '
import json, sys
u = json.loads(sys.stdin.read()).get("update")
sys.exit(1) if u is None else print(json.dumps(u, sort_keys=True, ensure_ascii=False))' &&
      return 0
    sleep 0.1
  done
  return 1
}
want_update='{"current": "1.0.28", "notes": "修了好多", "url": "https://dl.example.invalid/tolva-1.0.99.tar.gz", "version": "1.0.99"}'

# ---- first run: the manifest is fetched at once ----------------------------------------------
start_daemon "$work/d1.log" TOLVA_WEB_EXTRA_CA="$work/ca.pem" TOLVA_UPDATE_URL="$manifest_url" \
  TOLVA_UPDATE_DELAY=0

got=$(status_update 10) || fail "status never showed an update: $(cat "$work/d1.log")"
[ "${got:-}" = "$want_update" ] || fail "update record: ${got:-}"
grep -q "^GET /tolva-latest.json HTTP/1.1 | localhost:40443$" "$work/web.log" ||
  fail "manifest request: $(cat "$work/web.log")"
wait_for "$work/d1.log" "有新版本 1.0.99（本机 1.0.28）：https://dl.example.invalid/tolva-1.0.99.tar.gz" 5 ||
  fail "no log line for the new version: $(cat "$work/d1.log")"

# Refusals and their texts.
expect '{"op":"settings","set":{"port":70000}}' '{"ok":false,"why":"口要是 0～65535 的数"}'
expect '{"op":"settings","set":{"allow":null}}' \
  '{"ok":false,"why":"授权名单去掉了（按 ID 放行不安全）：同一账号的设备输一次本机的固定密码就全部能用，别的设备输密码或这边点允许"}'

# A device key pair: its line in the reply and the key file of one line.
gen=$(req '{"op":"settings","set":{"key":"gen"}}')
python3 - "$gen" <<'PY' || fail "key gen: $gen"
import json, re, sys
r = json.loads(sys.argv[1])
assert r["ok"] is True and r["key_set"] is True and r["secret"] == "key", r
line = r["key_public"]
assert line.startswith("tolva-ed25519 "), line
assert re.fullmatch(r"tolva-ed25519 [A-Za-z0-9+/]{43}= \S*@\d*", line), line
assert r["key_private"] is None, r
PY
[ "$(wc -l <"$D/id_tolva")" = 1 ] || fail "id_tolva has $(wc -l <"$D/id_tolva") lines"
grep -Eq '^tolva-ed25519-private [A-Za-z0-9+/]{111}=$' "$D/id_tolva" ||
  fail "id_tolva: $(cat "$D/id_tolva")"
# Asked again, the existing key stays.
before=$(cat "$D/id_tolva")
case "$(req '{"op":"settings","set":{"key":"gen"}}')" in *'"ok":true'*) ;; *) fail "second gen" ;; esac
[ "$(cat "$D/id_tolva")" = "$before" ] || fail "a second gen replaced the key"

# A rewrite keeps the unknown members as they were; the file is sorted with two-space indents.
named=$(req '{"op":"settings","set":{"name":"测试 设备","term_keep":30}}')
case "$named" in *'"ok":true'*'"restart":true'*) ;; *) fail "settings name: $named" ;; esac
python3 - "$D/tolva.json" <<'PY' || fail "tolva.json after the rewrite: $(cat "$D/tolva.json")"
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
doc = json.loads(text)
assert doc["zz_hand_added"] == {"keep": [1, "二", {"y": True, "x": None}]}, doc
assert doc["Aa_first"] == 1.5 and doc["port"] == 40320 and doc["name"] == "测试 设备", doc
assert doc["term_keep"] == 30, doc
assert text == json.dumps(doc, indent=2, sort_keys=True, ensure_ascii=False) + "\n", text
PY
stop_daemon

# ---- second run: the default delay, ended by the update_check request ------------------------
: >"$work/web.log"
start_daemon "$work/d2.log" TOLVA_WEB_EXTRA_CA="$work/ca.pem" TOLVA_UPDATE_URL="$manifest_url"
req '{"op":"status"}' | grep -q '"update"' && fail "an update before any check"
expect '{"op":"update_check"}' '{"ok":true}'
got=$(status_update 10) || fail "update_check did not check: $(cat "$work/d2.log")"
[ "${got:-}" = "$want_update" ] || fail "update record after update_check: ${got:-}"
[ "$(wc -l <"$work/web.log")" = 1 ] || fail "manifest requests: $(cat "$work/web.log")"
stop_daemon

# ---- third run: switched off by an empty TOLVA_NO_UPDATE_CHECK -------------------------------
: >"$work/web.log"
start_daemon "$work/d3.log" TOLVA_WEB_EXTRA_CA="$work/ca.pem" TOLVA_UPDATE_URL="$manifest_url" \
  TOLVA_UPDATE_DELAY=0 TOLVA_NO_UPDATE_CHECK=
expect '{"op":"update_check"}' '{"ok":true}'
sleep 2
[ -s "$work/web.log" ] && fail "a check ran although switched off: $(cat "$work/web.log")"
req '{"op":"status"}' | grep -q '"update"' && fail "status shows an update although switched off"
stop_daemon

[ $failed = 0 ] && echo "tolva settings and update check: all checks passed"
exit $failed
