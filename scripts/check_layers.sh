#!/usr/bin/env bash
# The include rules of the tree, as CI keeps them: inside tolva/ a folder includes only itself and
# the folders before it in tolva/LAYERS (tests and the program's main.cpp sit above them all), a
# header's own .cpp (the one of its name that includes it first) sits in the header's folder or
# below, so that a lower folder calling it calls no code above it, and nothing outside vq-net/
# reaches into vq-net's msg::detail or rec::detail.
#   check_layers.sh [SOURCE_DIR]
set -u
src="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
layers="$src/tolva/LAYERS"
[ -f "$layers" ] || { echo "FAIL: no $layers" >&2; exit 1; }
status=0

# Every include of a tolva/ header from a file in tolva/, as "file<TAB>header".
includes=$(cd "$src" && grep -rHnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"tolva/[a-z_]+/' \
  --include='*.cpp' --include='*.hpp' --include='*.h' tolva |
  sed -E 's|^([^:]+):[0-9]+:[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]+)".*|\1\t\2|')
# Every .cpp in tolva/ whose first include is a tolva/ header of its own name, as
# "impl<TAB>file<TAB>header": the header it implements.
impls=$(cd "$src" && find tolva -mindepth 2 -name '*.cpp' | sort | while read -r file; do
  first=$(grep -m1 -E '^[[:space:]]*#[[:space:]]*include' "$file" |
    sed -nE 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*"(tolva/[a-z_]+/[^"]+)".*|\1|p')
  stem=$(basename "$file" .cpp)
  case "$first" in */"$stem".hpp | */"$stem".h) printf 'impl\t%s\t%s\n' "$file" "$first" ;; esac
done)
folders=$(cd "$src/tolva" && find . -mindepth 2 -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) |
  cut -d/ -f2 | sort -u)

report=$(awk -v layers="$layers" -v folders="$folders" '
  BEGIN {
    FS = "\t"
    rank = 0
    while ((getline line < layers) > 0) {
      sub(/#.*/, "", line)
      if (line ~ /^\[upward\]/) { upward = 1; continue }
      n = split(line, words, /[[:space:]]+/)
      if (upward) {
        key = ""
        for (i = 1; i <= n; i++) if (words[i] != "") key = key (key == "" ? "" : "\t") words[i]
        if (key != "") allowed[key] = 1
        continue
      }
      for (i = 1; i <= n; i++) if (words[i] != "") { place[words[i]] = ++rank }
    }
    nf = split(folders, list, "\n")
    for (i = 1; i <= nf; i++) {
      f = list[i]
      if (f == "" || f == "tests") continue
      if (!(f in place)) print "FAIL: tolva/" f "/ is not placed in tolva/LAYERS"
    }
  }
  $1 == "impl" {
    file = $2; header = $3
    split(file, a, "/"); split(header, b, "/")
    from = a[2]; to = b[2]
    if (from == "tests" || from == to) next
    if (!(from in place) || !(to in place)) next
    if (place[from] < place[to]) next
    key = file "\t" header
    if (key in allowed) { seen[key] = 1; next }
    print "FAIL: " file " implements " header ": its code sits in tolva/" from "/, above" \
      " tolva/" to "/ in tolva/LAYERS (move it down to tolva/" to "/, or the header up)"
    next
  }
  {
    file = $1; header = $2
    split(file, a, "/"); split(header, b, "/")
    if (length(a) < 3) next            # tolva/main.cpp: the program, above every folder
    from = a[2]; to = b[2]
    if (from == "tests" || from == to) next
    if (!(from in place) || !(to in place)) next
    if (place[to] < place[from]) next
    key = file "\t" header
    if (key in allowed) { seen[key] = 1; next }
    print "FAIL: " file " includes " header ": tolva/" to "/ is not below tolva/" from "/ in tolva/LAYERS"
  }
  END {
    for (key in allowed) if (!(key in seen)) {
      split(key, k, "\t")
      print "FAIL: tolva/LAYERS lists " k[1] " including " k[2] ", which it no longer does: take the line out"
    }
  }' <<<"$includes"$'\n'"$impls")
if [ -n "$report" ]; then
  echo "$report" >&2
  status=1
else
  echo "layers: every include inside tolva/ runs down and every header's code sits at its level, by tolva/LAYERS"
fi

# vq-net's detail namespaces are its own; other modules use its public framing and record calls.
detail=$(cd "$src" && {
  grep -rnE '(msg|rec)::detail\b' --include='*.cpp' --include='*.hpp' --include='*.h' \
    --exclude-dir=vq-net --exclude-dir='build*' --exclude-dir=node_modules --exclude-dir=.git . || true
  # Inside vq::rec (a module's own Codec) the engine's detail is reached unqualified.
  grep -rlE 'namespace vq::rec\b|namespace rec\b' --include='*.cpp' --include='*.hpp' --include='*.h' \
    --exclude-dir=vq-net --exclude-dir='build*' --exclude-dir=node_modules --exclude-dir=.git . |
    xargs -r grep -nHE '(^|[^:[:alnum:]_])detail::' || true
})
if [ -n "$detail" ]; then
  echo "FAIL: msg::detail or rec::detail used outside vq-net/ (use vq-net's public calls, or add one there):" >&2
  echo "$detail" >&2
  status=1
else
  echo "vq-net: no msg::detail or rec::detail outside vq-net/"
fi
exit "$status"
