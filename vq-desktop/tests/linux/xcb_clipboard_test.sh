#!/usr/bin/env bash
# The X11 clipboard worker against a private Xvfb, with xclip as the other program and the tool's
# own owner for offers xclip cannot make. Exits 77 (skipped) when Xvfb or xclip is missing.
set -euo pipefail

tool="$1"
for t in Xvfb xclip; do
  command -v "$t" >/dev/null || { echo "no $t"; exit 77; }
done

dir="$(mktemp -d)"
server_pid=""
cleanup() {
  jobs -p | xargs -r kill 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 320x240x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$dir/display" ] && break
  sleep 0.1
done
[ -s "$dir/display" ] || { echo "Xvfb did not start"; cat "$dir/xvfb.log"; exit 1; }
export DISPLAY=":$(head -n1 "$dir/display")"

fail=0
check() {  # name, expected, actual
  if [ "$2" == "$3" ]; then echo "ok   $1"; else echo "FAIL $1: want [$2] got [$3]"; fail=1; fi
}
sha_text() { printf 't%s' "$1" | sha256sum | cut -d' ' -f1; }
# Waits for a background owner of ours to print its first line.
owner() {  # file, command...
  local out="$1"; shift
  "$@" >"$out" 2>&1 &
  for _ in $(seq 100); do
    [ -s "$out" ] && return 0
    sleep 0.05
  done
  echo "owner did not start: $*"; cat "$out"; return 1
}

# Text from another program: CRLF reads as LF.
printf 'a\r\nb' | xclip -selection clipboard -i
check "crlf read" "text:$(printf 'a\nb') $(sha_text "$(printf 'a\nb')")" "$("$tool" get)"
check "text only: no files" "files:" "$("$tool" files)"
check "text only: paste takes the text" "text:$(printf 'a\nb') $(sha_text "$(printf 'a\nb')")" \
  "$("$tool" paste)"

# Our text, read by xclip as it was put.
owner "$dir/set1" "$tool" set-text "$(printf 'x\ny')"
check "xclip reads ours" "$(printf 'x\ny')" "$(xclip -selection clipboard -o)"
check "our STRING" "$(printf 'x\ny')" "$(xclip -selection clipboard -t STRING -o)"
check "our targets" "TARGETS TIMESTAMP UTF8_STRING text/plain;charset=utf-8 STRING TEXT" \
  "$(xclip -selection clipboard -t TARGETS -o | tr '\n' ' ' | sed 's/ $//')"
check "our TEXT" "$(printf 'x\ny')" "$(xclip -selection clipboard -t TEXT -o)"

# A large image both ways (INCR).
owner "$dir/set2" "$tool" set-image 2000 2000
want_image="$(sed -n 1p "$dir/set2" | cut -d' ' -f3)"
xclip -selection clipboard -t image/png -o >"$dir/ours.png"
printf 'y' | xclip -selection clipboard -i  # releases ours
xclip -selection clipboard -t image/png -i "$dir/ours.png"
got="$("$tool" get)"
check "2000x2000 image back through xclip" "image:2000x2000 $want_image" "$got"

# Files: our list as a uri-list; a foreign file uri-list beside text is files only.
touch "$dir/a b.txt"
owner "$dir/set3" "$tool" set-files "$dir/a b.txt"
check "our uri-list" "file://$dir/a%20b.txt" "$(xclip -selection clipboard -t text/uri-list -o)"
check "our gnome list" "$(printf 'copy\nfile://%s/a%%20b.txt' "$dir")" \
  "$(xclip -selection clipboard -t x-special/gnome-copied-files -o)"
owner "$dir/own1" "$tool" offer "text/uri-list=file://$dir/a%20b.txt" "UTF8_STRING=$dir/a b.txt"
check "files only: empty content" "empty" "$("$tool" get)"
check "files only: the path" "files:$dir/a b.txt" "$("$tool" files)"
check "files only: paste takes the files" "files:$dir/a b.txt" "$("$tool" paste)"
owner "$dir/own2" "$tool" offer "text/uri-list=http://example.invalid/x" "UTF8_STRING=link"
check "http uri-list stays text" "text:link $(sha_text link)" "$("$tool" get)"
check "http uri-list: no files" "files:" "$("$tool" files)"

# Latin-1 STRING, and the password manager's hint.
owner "$dir/own3" "$tool" offer "STRING=$(printf '\xe9')"
check "STRING as Latin-1" "text:é $(sha_text é)" "$("$tool" get)"
owner "$dir/own4" "$tool" offer "UTF8_STRING=pw" "x-kde-passwordManagerHint=secret"
check "secret flagged, same digest" "secret text:pw $(sha_text pw)" "$("$tool" get)"
owner "$dir/set4" "$tool" set-secret pw2
check "our hint" "secret" "$(xclip -selection clipboard -t x-kde-passwordManagerHint -o)"

# Another machine's image path is not put; the clipboard stays as it was.
printf 'before' | xclip -selection clipboard -i
out="$(timeout 3 "$tool" set-text /tmp/tolva/clip/clip-1700000000000-0a1b2c3d.png 2>&1 || true)"
check "foreign path put succeeds" "set text:/tmp/tolva/clip/clip-1700000000000-0a1b2c3d.png" \
  "$(printf '%s\n' "$out" | grep '^set ' | cut -d' ' -f1-2)"
check "foreign path: info line" "1" \
  "$(printf '%s\n' "$out" | grep -c '收到的是别处剪贴板图片的本机路径（/tmp/tolva/clip/clip-1700000000000-0a1b2c3d.png）：不放进剪贴板')"
check "foreign path: unchanged" "before" "$(xclip -selection clipboard -o)"
owner "$dir/set5" "$tool" set-text /tmp/tolva/clip/clip-170000000000-0a1b2c3d.png
check "12 digits: an ordinary text" "/tmp/tolva/clip/clip-170000000000-0a1b2c3d.png" \
  "$(xclip -selection clipboard -o)"

# An image file of ours named by its path reads as the picture; a missing one as empty.
mkdir -p "$dir/tolva/clip"
cp "$dir/ours.png" "$dir/tolva/clip/clip-1700000000000-0a1b2c3d.png"
owner "$dir/own5" "$tool" offer "UTF8_STRING=$dir/tolva/clip/clip-1700000000000-0a1b2c3d.png"
check "own image path" "image:2000x2000 $want_image" "$("$tool" get)"
owner "$dir/own6" "$tool" offer "UTF8_STRING=$dir/tolva/clip/clip-1700000000001-0a1b2c3d.png"
check "missing image path" "empty" "$("$tool" get)"

# A silent owner fails the read in seconds; the worker goes on serving.
owner "$dir/own7" "$tool" offer @silent
out="$(timeout 20 "$tool" get-twice)"
want="读剪贴板：The native clipboard is not accessible due to being held by another party."
check "silent owner" "$want" "$(printf '%s\n' "$out" | sed -n 1p)"
check "served after it" "$want" "$(printf '%s\n' "$out" | sed -n 2p)"
printf 'z' | xclip -selection clipboard -i
check "after the silent owner" "text:z $(sha_text z)" "$("$tool" get)"

# The change counter moves for owners, not for reads.
check "changes" "0 0 1 2" "$(timeout 20 "$tool" seq)"

# Without a display, or with one that is not there.
out="$(env -u DISPLAY "$tool" get 2>&1 || true)"
check "no display" "没有 X 显示，剪贴板用不了：要在图形界面的会话里，或者设好 DISPLAY" "$out"
out="$(DISPLAY=:9999 "$tool" get 2>&1 || true)"
check "display not there" "连不上 X 显示 :9999，剪贴板用不了" "$out"

exit "$fail"
