#!/usr/bin/env bash
# Accounts of real daemons against the test web service on loopback, inside a private network
# namespace: `vqs login` with a mailed code and with a second step, account.json as written, the
# system report and the heartbeat with the live connections, the device list page by page, an
# expired login, a logout while the service is down, a peer admitted because it belongs to the
# same account, one service over HTTPS with an authority made here, and the in-process daemon
# started twice in one process keeping one heartbeat loop.
set -u
tolva="$1"
vqs="$2"
testdir="$3"
ffi="${4:-}"
client="$(dirname "$0")/ctl_client.py"
service="$(dirname "$0")/../testsupport/web_service.py"

source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD TOLVA_WEB_EXTRA_CA

start_directory 31150

# Runs vqs; leaves $out, $err and $rc.
v() {
  "$vqs" "$@" >"$work/v.out" 2>"$work/v.err"
  rc=$?
  out=$(cat "$work/v.out")
  err=$(cat "$work/v.err")
}
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1])
for k in sys.argv[2:]: v=v[k]
print(v)' "$@"; }
id_of() {  # name: the device ID once the directory gave one
  local i got
  for i in $(seq 100); do
    got=$(field "$(req "$1" '{"op":"status"}')" server id 2>/dev/null)
    [ -n "$got" ] && [ "$got" != None ] && { echo "$got"; return; }
    sleep 0.1
  done
  fail "no ID for $1" >&2
}
# Checks the service's request log with a Python snippet: `log` is the list of entries.
check_log() {  # what logfile snippet [args...]
  local what=$1 file=$2 code=$3
  shift 3
  python3 - "$file" "$@" <<PY || fail "$what: $(tail -c 3000 "$file")"
import base64, hashlib, json, sys
log = [json.loads(l) for l in open(sys.argv[1], encoding="utf-8")]
args = sys.argv[2:]
$code
PY
}
# The same check, taken again until it holds or SECONDS pass: what the daemon sends on its own
# time comes later on a loaded machine.
check_log_within() {  # seconds what logfile snippet [args...]
  local until=$((SECONDS + $1))
  shift
  while [ "$SECONDS" -lt "$until" ]; do
    (fail() { exit 1; }; check_log "$@") 2>/dev/null && return
    sleep 0.5
  done
  check_log "$@"
}
set_script() { cat >"$work/script.tmp" && mv "$work/script.tmp" "$work/script.json"; }

# ---- the web service: plain HTTP for most, HTTPS with a throwaway authority for C
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=tolva account test authority" -keyout "$work/ca.key" -out "$work/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  2>"$work/openssl.err" &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$work/web.key" -out "$work/web.csr" 2>>"$work/openssl.err" &&
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "basicConstraints=CA:FALSE" \
    "keyUsage=critical,digitalSignature" "extendedKeyUsage=serverAuth" >"$work/web.ext" &&
  openssl x509 -req -in "$work/web.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/web.ext" -out "$work/web.pem" 2>>"$work/openssl.err" ||
  { echo "FAIL cannot make certificates: $(cat "$work/openssl.err")"; exit 1; }

set_script <<'EOF'
{"rules": [
  {"path": "/api/login", "match": {"username": "t@b.cn", "type": "account", "password": "111111"},
   "body": {"type": "tfa_check", "secret": "S9", "user": {"name": "tee"}}},
  {"path": "/api/login", "match": {"type": "email_code", "tfaCode": "222222"},
   "body": {"type": "access_token", "access_token": "tok-t", "user": {"name": "tee"}}},
  {"path": "/api/login", "match": {"type": "email_code"}, "status": 400,
   "body": {"error": "两步验证码不对"}},
  {"path": "/api/login", "match": {"password": ""}, "body": {"type": "email_otp_sent"}},
  {"path": "/api/login", "match": {"password": "123456"},
   "body": {"type": "access_token", "access_token": "tok-a", "user": {"name": "阿"}}}
], "devices": []}
EOF
start_service() {  # name port [tls]
  local tls=()
  [ "${3:-}" = tls ] && tls=(--cert "$work/web.pem" --key "$work/web.key")
  python3 "$service" --script "$work/script.json" --log "$work/$1.log" --port "$2" "${tls[@]}" \
    >"$work/$1.out" 2>"$work/$1.err" &
  pids+=($!)
  eval "service_pid_$1=$!"
  wait_for "$work/$1.out" up 5 || fail "web service $1 did not start: $(cat "$work/$1.err")"
  touch "$work/$1.log"
}
start_service web 40480
start_service webtls 40443 tls
API=http://127.0.0.1:40480
for n in a b; do
  mkdir -p -m 700 "$work/$n"
  printf '{"api": "%s/"}' "$API" >"$work/$n/account.json"
done
mkdir -p -m 700 "$work/c"
printf '{"api": "https://localhost:40443"}' >"$work/c/account.json"

start a 40320 甲机
start b 40321 乙机
TOLVA_WEB_EXTRA_CA="$work/ca.pem" start c 40322 丙机
A=$(id_of a)
B=$(id_of b)
C=$(id_of c)
FP_A=$(python3 -c 'import hashlib,sys; print(hashlib.sha256(open(sys.argv[1],"rb").read()).hexdigest())' \
  "$work/a/cert.der")

# ---- before any login (the first cycle may have come before the device ID)
got=$(req a '{"op":"account","act":"status"}')
python3 - "$got" <<'PY' || fail "status before login: $got"
import json, sys
s = json.loads(sys.argv[1])
assert list(s) == ["beat_ago", "beat_err", "email", "logged_in", "ok"], s
assert s["beat_err"] in ("", "本机还没有 ID") and s["email"] == "", s
assert s["logged_in"] is False and s["ok"] is True, s
PY

# ---- login with the mailed code
lines_before=$(wc -l <"$work/web.log")
v --dir "$work/a" login A@B.cn <<<"123456"
[ "$rc" = 0 ] && [ "$out" = "登录了：A@B.cn" ] && [ "$err" = "验证码发到 A@B.cn 了，输进来：" ] ||
  fail "login: $rc [$out] [$err]"
check_log "login bodies" "$work/web.log" '
uuid = base64.b64encode(hashlib.sha256(("tolva:" + args[1]).encode()).digest()[:16]).decode()
logins = [e for e in log if e["path"] == "/api/login" and e["body"].get("id") == args[0]]
assert [e["body"]["password"] for e in logins] == ["", "123456"], logins
for e in logins:
    b = e["body"]
    assert e["method"] == "POST" and e["auth"] is None, e
    assert b["username"] == "a@b.cn" and b["type"] == "account" and b["autoLogin"] is True, b
    assert b["uuid"] == uuid, (b, uuid)
    assert b["deviceInfo"] == {"name": "甲机", "os": "linux tolva", "type": "client"}, b
    assert sorted(b) == ["autoLogin", "deviceInfo", "id", "password", "type", "username", "uuid"], b
' "$A" "$FP_A"
printf '{\n  "api": "%s/",\n  "email": "a@b.cn",\n  "token": "tok-a"\n}' "$API" >"$work/want.json"
cmp -s "$work/want.json" "$work/a/account.json" || fail "account.json: $(cat "$work/a/account.json")"
[ "$(stat -c %a "$work/a/account.json")" = 600 ] || fail "account.json mode $(stat -c %a "$work/a/account.json")"
grep -q "tok-a" "$work/a.log" && fail "the token is in the daemon's log"

# Right after it: the report again, then a heartbeat with the token.
check_log_within 15 "report and heartbeat after login" "$work/web.log" '
after = [e for e in log[int(args[1]):] if isinstance(e["body"], dict) and e["body"].get("id") == args[0]]
paths = [e["path"] for e in after if e["path"] != "/api/login"]
assert paths[:2] == ["/api/sysinfo", "/api/heartbeat"], paths
info = [e["body"] for e in after if e["path"] == "/api/sysinfo"][0]
assert info["os"] == "linux tolva" and info["version"] == "tolva 1.0.28", info
assert info["hostname"] == "甲机" and info["uuid"], info
beat = [e for e in after if e["path"] == "/api/heartbeat"][0]
assert beat["auth"] is None, beat
b = beat["body"]
assert b["ver"] == 1000280 and b["modified_at"] == 0 and b["access_token"] == "tok-a", b
assert "conns" not in b, b
' "$A" "$lines_before"

# ---- C pings A: a heartbeat with the connection at once, then every 3 s
ping_at=$(date +%s.%N)
v --dir "$work/c" "$A" ping
[ "$rc" = 0 ] || fail "ping: $rc [$out] [$err]"
check_log_within 30 "heartbeats with a live connection" "$work/web.log" '
t0 = float(args[1])
beats = [e for e in log if e["path"] == "/api/heartbeat" and e["body"].get("id") == args[0]
         and e["t"] >= t0 and "conns" in e["body"]]
assert len(beats) >= 2, beats
assert beats[0]["body"]["conns"] == [1], beats[0]
# At once and every 3 s: a loaded machine may be late, never early.
assert beats[0]["t"] - t0 < 10, (beats[0]["t"] - t0)
gaps = [b["t"] - a["t"] for a, b in zip(beats, beats[1:])]
assert all(2 < g < 10 for g in gaps), gaps
' "$A" "$ping_at"
v --dir "$work/a" account --json
[ "$rc" = 0 ] && [ "$(field "$out" logged_in)" = True ] && [ "$(field "$out" beat_ago)" -le 9 ] &&
  [ "$(field "$out" email)" = a@b.cn ] || fail "account --json: $rc [$out] [$err]"

# ---- the device list: 250 devices in three pages
python3 - "$work/script.json" <<'PY' || fail "script"
import json, sys
s = json.load(open(sys.argv[1]))
s["devices"] = [{"id": str(5000 + i), "user_name": "x@b.cn",
                 "info": {"device_name": "设备%d" % i, "os": "windows", "username": "u"}}
                for i in range(250)]
json.dump(s, open(sys.argv[1] + ".tmp", "w"), ensure_ascii=False)
PY
mv "$work/script.json.tmp" "$work/script.json"
lines_before=$(wc -l <"$work/web.log")
v --dir "$work/a" devices
[ "$rc" = 0 ] && [ "$(wc -l <"$work/v.out")" = 250 ] && [[ "$(head -1 "$work/v.out")" == 5000* ]] &&
  [[ "$(tail -1 "$work/v.out")" == 5249* ]] || fail "devices: $rc [$(head -3 "$work/v.out")] [$err]"
check_log "device pages" "$work/web.log" '
gets = [e for e in log[int(args[0]):] if e["path"] == "/api/peers"]
assert [e["target"] for e in gets] == [
    "/api/peers?current=%d&pageSize=100&accessible=&status=1" % n for n in (1, 2, 3)], gets
assert all(e["method"] == "GET" and e["auth"] == "Bearer tok-a" for e in gets), gets
' "$lines_before"

# ---- two steps, over HTTPS: vqs asks for the authenticator's code
v --dir "$work/c" login t@b.cn <<<"111111
222222"
[ "$rc" = 0 ] && [ "$out" = "登录了：t@b.cn" ] &&
  [[ "$err" == *"这个账号开了两步验证：输验证器 App 里的 6 位数："* ]] ||
  fail "two-step login: $rc [$out] [$err]"
check_log "two-step bodies" "$work/webtls.log" '
logins = [e["body"] for e in log if e["path"] == "/api/login" and e["body"].get("id") == args[0]]
assert len(logins) == 3, logins
b = logins[2]
assert b["type"] == "email_code" and b["verificationCode"] == "222222" and b["tfaCode"] == "222222", b
assert b["secret"] == "S9" and b["username"] == "tee", b
assert any(e["path"] == "/api/sysinfo" for e in log), log
' "$C"
sock_c="$work/c/tolva.sock"
got=$(python3 "$client" req "$sock_c" '{"op":"account","act":"login","email":"t@b.cn","code":"111111"}')
[ "$got" = '{"email":"t@b.cn","ok":true,"tfa":"totp"}' ] || fail "login to the second step: $got"
got=$(python3 "$client" req "$sock_c" '{"op":"account","act":"tfa","code":"999999"}')
[ "$got" = '{"ok":false,"why":"两步验证码不对"}' ] || fail "wrong second code: $got"
got=$(python3 "$client" req "$sock_c" '{"op":"account","act":"tfa","code":" 222222 "}')
[ "$got" = '{"email":"t@b.cn","ok":true,"user":{"name":"tee"}}' ] || fail "second tfa: $got"
got=$(python3 "$client" req "$sock_c" '{"op":"account","act":"signup"}')
[ "$got" = '{"ok":false,"why":"不认识的账号操作 signup"}' ] || fail "signup: $got"

# ---- same account: B lets A run a shell only once both are on one account
req b '{"op":"settings","set":{"accept_otp":true}}' >/dev/null
auth_a_to_b() {
  local otp
  otp=$(field "$(req b '{"op":"status"}')" otp)
  prove_password a "$B" "$otp" "temporary password of B"
}
auth_a_to_b
v --dir "$work/a" "$B" shell -c true
[ "$rc" != 0 ] || fail "shell admitted before the same account: [$out] [$err]"
python3 - "$work/script.json" "$A" "$B" <<'PY' || fail "script"
import json, sys
s = json.load(open(sys.argv[1]))
s["devices"] = [{"id": i, "user_name": "A@b.cn", "info": {"device_name": n, "os": "windows tolva"}}
                for i, n in ((sys.argv[2], "甲机"), (sys.argv[3], "乙机"))]
json.dump(s, open(sys.argv[1] + ".tmp", "w"), ensure_ascii=False)
PY
mv "$work/script.json.tmp" "$work/script.json"
v --dir "$work/b" login a@b.cn <<<"123456"
[ "$rc" = 0 ] || fail "login of B: $rc [$out] [$err]"
wait_for "$work/b.log" "同账号的 tolva 设备（输过一次固定密码就全部能用）：$A\$" 10 ||
  fail "B's same-account line: $(grep 同账号 "$work/b.log")"
auth_a_to_b
v --dir "$work/a" "$B" shell -c true
[ "$rc" = 0 ] || fail "shell of the same account: $rc [$out] [$err]"

# ---- a fixed password typed once for B is tried on the account's other devices: C takes it
python3 - "$work/script.json" "$A" "$B" "$C" <<'PY' || fail "script"
import json, sys
s = json.load(open(sys.argv[1]))
s["devices"] = [{"id": i, "user_name": "a@b.cn", "info": {"os": "windows tolva"}} for i in sys.argv[2:]]
json.dump(s, open(sys.argv[1] + ".tmp", "w"), ensure_ascii=False)
PY
mv "$work/script.json.tmp" "$work/script.json"
for n in b c; do
  v --dir "$work/$n" passwd --stdin <<<"same-horse-9"
  [ "$rc" = 0 ] || fail "passwd of $n: $rc [$err]"
done
sleep 6  # the same-account set of A is older than 5 s now: the sharing refreshes it
VQS_PASSWORD=same-horse-9 v --dir "$work/a" "$B" auth
[ "$rc" = 0 ] || fail "auth to B with the fixed password: $rc [$out] [$err]"
wait_for "$work/a.log" "同一账号的 $C 也是这个密码：记住了" 15 ||
  fail "password not shared with C: $(grep 同一账号 "$work/a.log")"
grep -q "同一账号的 $B " "$work/a.log" && fail "the device just proved was tried again"
grep -q "\"$C\"" "$work/a/keys.json" || fail "C not remembered: $(cat "$work/a/keys.json")"

# ---- an expired login, and a logout while the service is down
python3 - "$work/script.json" <<'PY' || fail "script"
import json, sys
s = json.load(open(sys.argv[1]))
s["peers_status"] = 401
json.dump(s, open(sys.argv[1] + ".tmp", "w"), ensure_ascii=False)
PY
mv "$work/script.json.tmp" "$work/script.json"
v --dir "$work/a" devices
[ "$rc" != 0 ] && [ "$err" = "vqs：登录过期了，重新登录" ] || fail "expired: $rc [$out] [$err]"
grep -q token "$work/a/account.json" && fail "token kept after 401: $(cat "$work/a/account.json")"
kill "$service_pid_web"
v --dir "$work/b" logout
[ "$rc" = 0 ] && [ "$out" = "退出登录了" ] || fail "logout while down: $rc [$out] [$err]"
printf '{\n  "api": "%s/",\n  "email": "a@b.cn"\n}' "$API" >"$work/want.json"
cmp -s "$work/want.json" "$work/b/account.json" || fail "B after logout: $(cat "$work/b/account.json")"
grep -q "退出登录没告诉到服务器：" "$work/b.log" || fail "no WARN of the logout"
start_service web 40480

# ---- the in-process daemon started, stopped and started again: one loop
if [ -n "$ffi" ]; then
  mkdir -p -m 700 "$work/f"
  printf '{\n  "server": "127.0.0.1:31150",\n  "server_fp": "%s",\n  "port": 40330\n}\n' \
    "$server_fp" >"$work/f/tolva.json"
  printf '{"api": "%s"}' "$API" >"$work/f/account.json"
  python3 - "$ffi" "$work/f" "$work/ffi.times" <<'PY' >"$work/ffi.out" 2>&1 || fail "ffi run: $(cat "$work/ffi.out")"
import ctypes, sys, time
lib = ctypes.CDLL(sys.argv[1])
err = ctypes.create_string_buffer(512)
times = open(sys.argv[3], "w")
assert lib.tolva_start(sys.argv[2].encode(), err, 512) == 0, err.value
time.sleep(3)
assert lib.tolva_stop() == 0
print(time.time(), file=times, flush=True)
assert lib.tolva_start(sys.argv[2].encode(), err, 512) == 0, err.value
time.sleep(33)
print(time.time(), file=times, flush=True)
lib.tolva_stop()
PY
  check_log "one loop after a restart in one process" "$work/web.log" '
t1, t2 = [float(x) for x in open(args[0])]
fp = hashlib.sha256(open(args[1], "rb").read()).hexdigest()
uuid = base64.b64encode(hashlib.sha256(("tolva:" + fp).encode()).digest()[:16]).decode()
mine = [e for e in log if t1 <= e["t"] <= t2 and isinstance(e["body"], dict)
        and e["body"].get("uuid") == uuid]
assert mine and mine[0]["path"] == "/api/sysinfo", mine
beats = [e["t"] for e in mine if e["path"] == "/api/heartbeat"]
gaps = [b - a for a, b in zip(beats, beats[1:])]
assert len(beats) in (2, 3) and all(14 < g < 17 for g in gaps), (beats, gaps)
' "$work/ffi.times" "$work/f/cert.der"
else
  echo "no in-process check: no tolva_ffi library given"
fi

[ $failed = 0 ] && echo "tolva account: all checks passed"
exit $failed
