#!/usr/bin/env bash
# The client stays a client: the vqs program maps no X11, codec or sound library. The clipboard
# worker of clip sync loads libxcb only when it starts.
set -u
vqs="$1"
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ -x "$vqs" ] || fail "no program at $vqs"
libs=$(ldd "$vqs") || fail "ldd $vqs failed"
forbidden='^(libX[A-Za-z0-9]*|libxcb[-a-z0-9]*|libopenh264|libaom|libopus|libpulse[-a-z]*|libasound|libturbojpeg|libjpeg|libv4l2|liblwipcore|libfuse3)\.so'
bad=$(awk '{print $1}' <<<"$libs" | grep -E "$forbidden" || true)
[ -z "$bad" ] || fail "vqs links daemon-side libraries: $(echo $bad)"
echo "vqs links: $(awk '{print $1}' <<<"$libs" | tr '\n' ' ')"
