#!/usr/bin/env bash
# The clipboard history between two daemons, each on its own Xvfb screen: what the exchanges
# record (from, sent_to, the picture files), the peer acts list, take and peek, the recorder of
# local copies (priming, repeats, a password manager's offer, off and on), the refusals, the raw
# history stream and the Markdown export of a seeded store against golden files; a text that is
# not UTF-8 in the listings and exports.
set -u
tolva="$1"
testdir="$2"
clip_tool="$3"
here="$(dirname "$0")"
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
need_tools "xvfb, xdotool, xclip" Xvfb xdotool xclip
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_TEST_CLIP_BPS

start_xvfb 320x240 a
start_xvfb 320x240 b
py() { python3 -c "$@"; }
# The value at a path of a JSON text: py_get JSON 'expr over j'.
py_get() { python3 -c 'import json,sys; j=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2"; }
my_id() {  # name: the device ID the directory gave it
  local i out
  for i in $(seq 100); do
    out=$(py_get "$(req "$1" '{"op":"status"}')" 'j["server"].get("id") or ""')
    [ -n "$out" ] && { echo "$out"; return; }
    sleep 0.1
  done
}
list() { req "$1" "{\"op\":\"clip_history\",\"act\":\"list\"${2:-}}"; }
# Waits until the listing of a daemon satisfies a Python condition over j.
wait_list() {  # name condition seconds
  local i
  for i in $(seq $(($3 * 10))); do
    [ "$(py_get "$(list "$1")" "$2")" = True ] && return 0
    sleep 0.1
  done
  return 1
}

start_directory 31195
clip_in "$display_a" "there before the start"
DISPLAY=$display_a start a 40370 甲机
DISPLAY=$display_b start b 40371 乙机
A=$(my_id a)
B_ID=$(my_id b)
[ -n "$A" ] && [ -n "$B_ID" ] || { fail "no device IDs: '$A' '$B_ID'"; exit 1; }
B=$B_ID  # reached by its ID, so that both ends name each other by ID
take_password b right-horse-7
prove_password a "$B" right-horse-7

# A's text sent to B, then a picture copied on B.
sleep 1.5
clip_in "$display_a" "text from A"
out=$(req a "{\"op\":\"clip\",\"peer\":\"$B\",\"act\":\"set\"}")
[ "$(echo "$out" | tail -1)" = '{"ev":"end","ok":true,"why":null}' ] || fail "set: $out"
want_sha=$(python3 "$here/clip_png.py" make "$work/big.png" 1920 1080)
DISPLAY=$display_b xclip -selection clipboard -t image/png -i "$work/big.png"
wait_list b 'len(j["entries"]) == 2' 5 || fail "B's list: $(list b | head -c 600)"
listed=$(list b)
py '
import json, sys
j = json.loads(sys.argv[1]); img, txt = j["entries"]
assert j["ok"] and j["on"] is True and j["total"] == 2, j
assert img["kind"] == "image" and "from" not in img and img["thumb"], img.keys()
assert (img["w"], img["h"]) == (1920, 1080), img
assert txt["kind"] == "text" and txt["text"] == "text from A", txt
assert txt["from"] == sys.argv[2] and txt["from_name"] == "甲机", txt
' "$listed" "$A" || fail "B's entries: $(echo "$listed" | head -c 800)"
img_id=$(py_get "$listed" 'j["entries"][0]["id"]')
txt_id=$(py_get "$listed" 'j["entries"][1]["id"]')
[ "$(python3 "$here/clip_png.py" decode "$work/b/clip_history/$img_id.t.png" | cut -d' ' -f1-4)" = \
  "160 90 8 6" ] || fail "thumbnail: $(python3 "$here/clip_png.py" decode "$work/b/clip_history/$img_id.t.png")"
py '
import json, sys
raw = open(sys.argv[1], encoding="utf-8").read()
order = ["id", "t", "kind", "text", "truncated", "w", "h", "bytes", "sha", "from", "sent_to"]
entries = json.loads(raw, object_pairs_hook=lambda kv: kv)
for e in entries:
    keys = [k for k, _ in e]
    assert keys == [k for k in order if k in keys], keys
assert json.dumps(json.loads(raw), ensure_ascii=False, separators=(",", ":")) == raw, raw[:200]
' "$work/b/clip_history/index.json" || fail "index.json: $(head -c 400 "$work/b/clip_history/index.json")"

# A takes B's picture: on A's clipboard, recorded from B; B notes A as a receiver. A peek does not.
out=$(req a "{\"op\":\"clip_history\",\"peer\":\"$B\",\"act\":\"take\",\"ids\":[$img_id]}")
[ "$out" = '{"ok":true}' ] || fail "take: $out"
DISPLAY=$display_a timeout 10 xclip -selection clipboard -t image/png -o >"$work/took.png"
[ "$(python3 "$here/clip_png.py" decode "$work/took.png" | cut -d' ' -f1,2,5)" = "1920 1080 $want_sha" ] ||
  fail "A's clipboard after take: $(python3 "$here/clip_png.py" decode "$work/took.png" 2>&1 | tail -1)"
py_ok() { [ "$(py_get "$1" "$2")" = True ] || fail "$3: $(echo "$1" | head -c 600)"; }
py_ok "$(list b)" "[e.get('sent_to') for e in j['entries'] if e['id'] == $img_id] == [['$A']]" \
  "B's picture not sent to A"
wait_list a "any(e['kind'] == 'image' and e.get('from') == '$B_ID' for e in j['entries'])" 5 ||
  fail "A's picture from B: $(list a | head -c 600)"
out=$(req a "{\"op\":\"clip_history\",\"peer\":\"$B\",\"act\":\"peek\",\"ids\":[$txt_id]}")
[ "$out" = '{"kind":"text","ok":true,"text":"text from A"}' ] || fail "peek: $out"
py_ok "$(list b)" "[e.get('sent_to') for e in j['entries'] if e['id'] == $txt_id] == [None]" \
  "a peek changed sent_to"
out=$(req a "{\"op\":\"clip_history\",\"peer\":\"$B\",\"act\":\"list\",\"lang\":\"en\"}")
py_ok "$out" "[e.get('from_name') for e in j['entries'] if e['id'] == $txt_id] == ['this computer']" \
  "A's own ID in B's list"

# The recorder on A: not what was there at the start; a new copy once, without from.
py_ok "$(list a)" "all(e.get('text') != 'there before the start' for e in j['entries'])" \
  "the start content was recorded"
clip_in "$display_a" "copied on A"
wait_list a "[e.get('from', '') for e in j['entries'] if e.get('text') == 'copied on A'] == ['']" 2 ||
  fail "the copy on A: $(list a | head -c 600)"
clip_in "$display_a" "copied on A"
sleep 1.5
py_ok "$(list a)" "[e.get('text') for e in j['entries']].count('copied on A') == 1" "a repeat copy"
"$clip_tool" offer "x-kde-passwordManagerHint=secret" "UTF8_STRING=hunter2-pw" >"$work/owner.out" 2>&1 &
owner_pid=$!
pids+=($owner_pid)
sleep 2.5
py_ok "$(list a)" "all(e.get('text') != 'hunter2-pw' for e in j['entries'])" "a password offer"
kill "$owner_pid" 2>/dev/null
out=$(req a '{"op":"clip_history","act":"off"}')
[ "$out" = '{"ok":true}' ] && [ -e "$work/a/clip_history/off" ] || fail "off: $out"
clip_in "$display_a" "copied while off"
sleep 2
py_ok "$(list a)" "j['on'] is False and all(e.get('text') != 'copied while off' for e in j['entries'])" \
  "recording while off"
[ "$(req a '{"op":"clip_history","act":"on"}')" = '{"ok":true}' ] || fail "on"
sleep 2
py_ok "$(list a)" "all(e.get('text') != 'copied while off' for e in j['entries'])" \
  "the content present at on was recorded"
clip_in "$display_a" "copied after on"
wait_list a "j['entries'][0].get('text') == 'copied after on'" 3 || fail "after on: $(list a | head -c 300)"

# A text copied on B with bytes that are not UTF-8: listed and exported by the lossy rule, on B
# and from A.
clip_in "$display_b" $'bad \xff bytes'
bad_text="'bad \\ufffd bytes'"
wait_list b "any(e.get('text') == $bad_text for e in j['entries'])" 3 ||
  fail "B's text that is not UTF-8: $(list b | head -c 600)"
py_ok "$(req b '{"op":"clip_history","act":"md"}')" "j['ok'] and $bad_text in j['text']" "B's own export"
py_ok "$(list a ",\"peer\":\"$B\"")" "any(e.get('text') == $bad_text for e in j['entries'])" \
  "B's list from A"
py_ok "$(req a "{\"op\":\"clip_history\",\"peer\":\"$B\",\"act\":\"md\"}")" \
  "j['ok'] and $bad_text in j['text']" "B's export from A"

# A sends one of its entries to B's clipboard and notes B as its receiver; a peer's export.
sent_id=$(py_get "$(list a)" "[e['id'] for e in j['entries'] if e.get('text') == 'copied on A'][0]")
out=$(req a "{\"op\":\"clip_history\",\"peer\":\"$B\",\"act\":\"send\",\"ids\":[$sent_id]}")
[ "$out" = '{"ok":true}' ] || fail "send: $out"
[ "$(DISPLAY=$display_b timeout 5 xclip -selection clipboard -o)" = "copied on A" ] ||
  fail "B's clipboard after send"
py_ok "$(list a)" "[e.get('sent_to') for e in j['entries'] if e['id'] == $sent_id] == [['$B_ID']]" \
  "A's sent entry"
out=$(req a "{\"op\":\"clip_history\",\"peer\":\"$B\",\"act\":\"md\",\"lang\":\"en\"}")
py_ok "$out" "j['ok'] and j['n'] >= 2 and j['text'].startswith('# Clipboard of 乙机 (')" "B's export"

# Refusals.
expect() {  # request want
  local out
  out=$(req a "$1")
  [ "$out" = "$2" ] || fail "$1: $out"
}
expect "{\"op\":\"clip_history\",\"peer\":\"$B\",\"act\":\"erase\"}" \
  '{"ok":false,"why":"剪贴板历史不认识 erase（peer 有）"}'
expect '{"op":"clip_history","act":"restore","ids":[1]}' \
  '{"ok":false,"why":"剪贴板历史不认识 restore（peer 空）"}'
expect "{\"op\":\"clip_history\",\"peer\":\"$B\",\"act\":\"peek\"}" '{"ok":false,"why":"要说是哪一条"}'
expect '{"op":"clip_history","act":"peek"}' '{"ok":false,"why":"要说是哪一条"}'

# The raw history stream: one request, one reply.
raw() {  # history request as JSON
  python3 -c '
import json, sys
sys.path.insert(0, sys.argv[1])
import ctl_client as c
s = c.connect(sys.argv[2])
c.send(s, {"op": "open", "peer": sys.argv[3], "req": {"svc": "clip", "op": "history"}})
got = c.frames(s)
print(next(got))
c.send(s, json.loads(sys.argv[4]))
for body in got:
    print(body)
' "$here" "$work/a/tolva.sock" "$B" "$1"
}
out=$(raw '{"act":"erase"}')
[ "$(echo "$out" | tail -1)" = '{"ok":false,"why":"剪贴板历史不认识 erase"}' ] || fail "raw erase: $out"
out=$(raw '{}')
[ "$(echo "$out" | tail -1)" = '{"ok":false,"why":"剪贴板历史不认识 "}' ] || fail "raw no act: $out"
out=$(raw '{"act":"get"}')
[ "$(echo "$out" | tail -1)" = '{"ok":false,"why":"没有第 0 条"}' ] || fail "raw get: $out"

# The export of a seeded store, in English and in Chinese.
mkdir -p -m 700 "$work/c/clip_history"
cat >"$work/c/clip_history/index.json" <<'EOF'
[{"id":4,"t":1766131200000,"kind":"image","w":3000,"h":2000,"bytes":2500000,"sha":"d4"},{"id":3,"t":1766127600000,"kind":"text","text":"run ```make```\n\n","bytes":16,"sha":"c3","from":"123456789","sent_to":["987654321"]},{"id":2,"t":1766124000000,"kind":"text","text":"第二条","truncated":true,"bytes":5000,"sha":"b2"},{"id":1,"t":-1,"kind":"text","text":"hello","bytes":5,"sha":"a1","sent_to":["987654321","123"]}]
EOF
DISPLAY= start c 40372 丙机
for lang in en zh; do
  out=$(req c "{\"op\":\"clip_history\",\"act\":\"md\",\"lang\":\"$lang\",\"tz\":480}")
  py_get "$out" 'j["text"]' >"$work/md-$lang.md"
  [ "$(py_get "$out" 'j["n"]')" = 4 ] || fail "md $lang count: $out"
  [ -n "${KEEP_MD:-}" ] && cp "$work/md-$lang.md" "$KEEP_MD-$lang.md"
  diff -u "$here/clip_history_md_$lang.md" "$work/md-$lang.md" || fail "md $lang differs"
done

[ $failed = 0 ] && echo "tolva clipboard history: all checks passed"
exit $failed
