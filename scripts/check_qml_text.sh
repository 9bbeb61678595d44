#!/usr/bin/env bash
# Qt's Text and Label guess the format of what they show (Text.AutoText): a peer's name, a file
# name or a chat line holding "<img src=…>" or "<!--" would be drawn as HTML, fetch addresses
# and hide what follows it. Every Text, Label, TextEdit and TextArea of the application states
# its format; a format other than plain text is allowed only where the line says that the app
# writes the markup itself ("own markup" on it, with outside text escaped). Menu entries are
# PlainMenuItem, whose label is such a Text.
#   check_qml_text.sh [SOURCE_DIR]
set -u
src="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$src" || exit 2
found=$(find app -name '*.qml' -print | sort | xargs awk '
  function istext(t) { return t == "Text" || t == "Label" || t == "TextEdit" || t == "TextArea" }
  FNR == 1 { depth = 0; pending = "" }
  {
    line = $0; n = length(line); seg = pending; i = 1
    while (i <= n) {
      c = substr(line, i, 1)
      if (c == "\"" || c == "'\''" || c == "`") {
        # A string literal: braces inside it are text.
        q = c; i++
        while (i <= n && substr(line, i, 1) != q) { if (substr(line, i, 1) == "\\") i++; i++ }
        i++; seg = seg "S"; continue
      }
      if (c == "/" && substr(line, i + 1, 1) == "/") break
      if (c == "{") {
        t = seg; sub(/[ \t]+$/, "", t)
        typ = ""
        if (match(t, /[A-Za-z_][A-Za-z0-9_.]*$/)) {
          typ = substr(t, RSTART, RLENGTH); sub(/.*\./, "", typ)
        }
        if (typ == "MenuItem" && FILENAME != "app/ui/PlainMenuItem.qml")
          print FILENAME ":" FNR ": MenuItem (its label guesses the format): use PlainMenuItem"
        depth++; kind[depth] = istext(typ) ? typ : ""; has[depth] = 0
        where[depth] = FILENAME ":" FNR; seg = ""; i++; continue
      }
      if (c == "}") {
        if (depth > 0 && kind[depth] != "" && !has[depth])
          print where[depth] ": " kind[depth] " without textFormat"
        if (depth > 0) depth--
        seg = ""; i++; continue
      }
      if (c == ";") { seg = ""; i++; continue }
      seg = seg c
      if (depth > 0 && kind[depth] != "" && match(seg, /(^|[^A-Za-z0-9_.])textFormat[ \t]*:$/)) {
        has[depth] = 1
        rest = substr(line, i + 1)
        if (rest !~ /PlainText/ && line !~ /own markup/)
          print FILENAME ":" FNR ": " kind[depth] " with a format other than plain text and no \"own markup\" note"
      }
      i++
    }
    pending = seg " "
  }')
if [ -n "$found" ]; then
  echo "FAIL: text items that may draw outside text as HTML (give them textFormat: Text.PlainText):"
  echo "$found"
  exit 1
fi
echo "qml text: every Text, Label, TextEdit and TextArea states its format; menu entries are PlainMenuItem"
