#!/usr/bin/env bash
# Clipboards between two daemons, each on its own Xvfb screen: the control request clip with the
# acts get, set and sync (texts both ways, one with bytes that are not UTF-8, a 2000×2000 picture
# with its progress, two changes in the same instant, the end with the client), and a paced
# picture cut off by the peer's restart.
set -u
tolva="$1"
testdir="$2"
here="$(dirname "$0")"
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
need_tools "xvfb, xdotool, xclip" Xvfb xdotool xclip
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_TEST_CLIP_BPS

start_xvfb 320x240 a
start_xvfb 320x240 b

start_directory 31190
DISPLAY=$display_a start a 40360 甲机
DISPLAY=$display_b start b 40361 乙机
B=127.0.0.1:40361
take_password b right-horse-7
prove_password a "$B" right-horse-7

# "set" of A's empty clipboard.
out=$(req a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"set\"}")
[ "$out" = '{"ok":true}
{"dir":"out","ev":"done","kind":"empty"}
{"ev":"end","ok":true,"why":null}' ] || fail "set of an empty clipboard: $out"

# "get" of B's text.
clip_in "$display_b" "héllo"
out=$(req a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"get\"}")
[ "$out" = '{"ok":true}
{"bytes":6,"dir":"in","ev":"done","kind":"text","text":"héllo"}
{"ev":"end","ok":true,"why":null}' ] || fail "get: $out"
[ "$(clip_out "$display_a")" = "héllo" ] || fail "A's clipboard after get: $(clip_out "$display_a")"

# A text with bytes that are not UTF-8: its record carries it by the lossy rule.
clip_in "$display_b" $'caf\xe9 \xff'
out=$(req a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"get\"}")
r=$'\xef\xbf\xbd'
[ "$out" = '{"ok":true}
{"bytes":10,"dir":"in","ev":"done","kind":"text","text":"caf'$r' '$r'"}
{"ev":"end","ok":true,"why":null}' ] || fail "get of bytes that are not UTF-8: $out"

# Acts answered without a stream to B.
before=$(grep -c '剪贴板 ' "$work/b.log")
out=$(req a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"GET\"}")
[ "$out" = '{"ok":false,"why":"剪贴板不认识 GET"}' ] || fail "act GET: $out"
out=$(req a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"keeps\"}")
[ "$out" = '{"ok":true,"peers":[]}' ] || fail "act keeps: $out"
[ "$(grep -c '剪贴板 ' "$work/b.log")" = "$before" ] || fail "an act without a stream reached B"

# "sync", held by a client in the background.
python3 "$client" req "$work/a/tolva.sock" "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"sync\"}" \
  >"$work/sync.out" 2>"$work/sync.err" &
sync_pid=$!
pids+=($sync_pid)
wait_for "$work/sync.out" '^{"ok":true}$' 10 || fail "sync answer: $(cat "$work/sync.out")"
wait_for "$work/b.log" "剪贴板 sync" 10 || fail "B did not serve the sync"
sleep 0.5
clip_in "$display_a" "from A"
wait_clip "$display_b" "from A" 2 || fail "A's text on B: $(clip_out "$display_b")"
clip_in "$display_b" "back from B"
wait_clip "$display_a" "back from B" 2 || fail "B's text on A: $(clip_out "$display_a")"
grep -q '"dir":"out","ev":"done","kind":"text","text":"from A"' "$work/sync.out" ||
  fail "no done out for A's text: $(cat "$work/sync.out")"
grep -q '"dir":"in","ev":"done","kind":"text","text":"back from B"' "$work/sync.out" ||
  fail "no done in for B's text: $(cat "$work/sync.out")"

# A picture of 2000×2000 from A: progress out at 0, at most one per whole percent, done = total,
# then done with the RGBA digest; nothing comes back.
want_sha=$(python3 - "$work/big.png" <<'EOF'
import hashlib, struct, sys, zlib
w = h = 2000
base = bytes((i * 7) & 255 for i in range(w * 4 + 1024))
raw = bytearray()
digest = hashlib.sha256()
for y in range(h):
    row = base[(y % 256) * 4:(y % 256) * 4 + w * 4]
    digest.update(row)
    raw += b"\0" + row
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(raw), 1)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
print(digest.hexdigest())
EOF
)
lines_before=$(wc -l <"$work/sync.out")
DISPLAY=$display_a xclip -selection clipboard -t image/png -i "$work/big.png"
wait_for "$work/sync.out" '"kind":"image"' 60 || fail "no picture done: $(tail -3 "$work/sync.out")"
sleep 2
tail -n +"$((lines_before + 1))" "$work/sync.out" >"$work/picture.out"
python3 - "$work/picture.out" "$want_sha" <<'EOF' || fail "picture records: $(head -c 2000 "$work/picture.out")"
import json, sys
recs = [json.loads(l) for l in open(sys.argv[1])]
prog = [r for r in recs if r["ev"] == "progress"]
assert prog and all(r["dir"] == "out" and r["w"] == 2000 and r["h"] == 2000 for r in prog), prog[:3]
assert prog[0]["done"] == 0 and prog[-1]["done"] == prog[-1]["total"], (prog[0], prog[-1])
pcts = [r["done"] * 100 // r["total"] for r in prog[1:-1]]
assert len(pcts) == len(set(pcts)) and len(prog) <= 102, len(prog)
done = [r for r in recs if r["ev"] == "done"]
assert len(done) == 1, done  # nothing echoed back
d = done[0]
assert d["dir"] == "out" and d["kind"] == "image" and d["sha256"] == sys.argv[2], d
assert d["bytes"] == prog[-1]["total"] and d["rgba"] == 2000 * 2000 * 4, d
EOF

# Both clipboards changed within one tick: the greater stamp wins on both sides, and its side
# refuses the other's content as older.
printf 'same time A' | DISPLAY=$display_a xclip -selection clipboard -i &
one=$!
printf 'same time B' | DISPLAY=$display_b xclip -selection clipboard -i &
wait "$one" $!
# Settled once both show the same text and the side that kept it logged the older one refused.
for _ in $(seq 60); do
  got_a=$(clip_out "$display_a")
  got_b=$(clip_out "$display_b")
  [ "$got_a" = "$got_b" ] &&
    grep -q "剪贴板：收到的一份比本机现在的旧，没放" "$work/a.log" "$work/b.log" && break
  sleep 0.5
done
[ "$got_a" = "$got_b" ] || fail "after the same-instant change A has '$got_a', B '$got_b'"
case "$got_a" in
  "same time A") winner=a ;;
  "same time B") winner=b ;;
  *) winner=none; fail "unexpected content after the same-instant change: $got_a" ;;
esac
[ "$winner" = none ] || grep -q "剪贴板：收到的一份比本机现在的旧，没放" "$work/$winner.log" ||
  fail "no older line on $winner"

# Closing the control connection ends the sync on both sides.
kill "$sync_pid"
wait_for "$work/b.log" "对方关了" 10 || fail "B's sync did not end: $(tail -3 "$work/b.log")"

# A paced picture from a third daemon on A's screen, cut off when B is killed and started again.
TOLVA_TEST_CLIP_BPS=65536 DISPLAY=$display_a start c 40362 丙机
prove_password c "$B" right-horse-7 "password proof of C"
python3 - "$work/noise.png" <<'EOF'
import os, struct, sys, zlib
w = h = 512
raw = b"".join(b"\0" + os.urandom(w * 4) for _ in range(h))
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b"")
open(sys.argv[1], "wb").write(png)
EOF
DISPLAY=$display_a xclip -selection clipboard -t image/png -i "$work/noise.png"
python3 "$client" req "$work/c/tolva.sock" "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"set\"}" \
  >"$work/set.out" 2>"$work/set.err" &
set_pid=$!
wait_for "$work/set.out" '"ev":"progress"' 20 || fail "no progress of the paced set"
sleep 2
kill -9 "$pid_b"
DISPLAY=$display_b start b 40361 乙机
for i in $(seq 300); do
  kill -0 "$set_pid" 2>/dev/null || break
  sleep 0.1
done
python3 - "$work/set.out" <<'EOF' || fail "paced set records: $(cat "$work/set.out")"
import json, re, sys
recs = [json.loads(l) for l in open(sys.argv[1])]
assert recs[0] == {"ok": True}, recs[0]
assert any(r.get("ev") == "progress" and r["dir"] == "out" for r in recs[1:])
failed = [r for r in recs if r.get("ev") == "failed"]
assert len(failed) == 1 and failed[0]["dir"] == "out", failed
assert re.fullmatch(r"图片 512×512 传到 \d+ KB / 1\.0 MB 停了：.+", failed[0]["why"]), failed[0]
assert recs[-1]["ev"] == "end" and recs[-1]["ok"] is False and recs[-1]["why"], recs[-1]
EOF

[ $failed = 0 ] && echo "tolva clipboards between peers: all checks passed"
exit $failed
