#!/usr/bin/env bash
# The control request local_clip against the X11 clipboard of a private Xvfb: a file list put
# by the daemon is what xclip reads, the list read back is sized on the blocking pool (a name that
# is not UTF-8 among them), an unknown act is refused, and a daemon without a display answers
# with the backend's reason.
set -u
tolva="$1"
testdir="$2"
here="$(dirname "$0")"
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
need_tools "xvfb, xdotool, xclip" Xvfb xdotool xclip
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL

start_xvfb 320x240
start_directory 31170
start a 40340 甲机

# D: three files and a folder of two.
D="$work/d d"
mkdir -p "$D/sub"
printf 'a' >"$D/one"
printf 'bb' >"$D/two"
printf 'ccc' >"$D/three"
printf 'dddd' >"$D/sub/four"
printf 'eeeee' >"$D/sub/five"

got=$(req a "{\"op\":\"local_clip\",\"act\":\"set_files\",\"paths\":[\"$D\"]}")
[ "$got" = '{"ok":true}' ] || fail "set_files: $got"
got=$(xclip -selection clipboard -t text/uri-list -o)
[ "$got" = "file://$work/d%20d" ] || fail "uri-list: $got"
got=$(req a '{"op":"local_clip","act":"files"}')
want=$(python3 -c 'import json,sys; print(json.dumps({"bytes":15,"files":5,"ok":True,"paths":[sys.argv[1]]},separators=(",",":"),ensure_ascii=False))' "$D")
[ "$(python3 -c 'import json,sys; print(json.dumps(json.loads(sys.argv[1]),sort_keys=True,separators=(",",":"),ensure_ascii=False))' "$got")" = "$want" ] ||
  fail "files: $got"

# A name that is not UTF-8 is listed by the lossy rule, as every file name is: the reply stays
# valid JSON.
printf 'x' >"$D/caf"$'\xe9'".txt"
printf 'file://%s/caf%%E9.txt\n' "$D" | xclip -selection clipboard -t text/uri-list -i
got=$(req a '{"op":"local_clip","act":"files"}')
replaced=$'\xef\xbf\xbd'
case "$got" in *"\"paths\":[\"$D/caf$replaced.txt\"]"*) ;; *) fail "files with a name that is not UTF-8: $got" ;; esac

# Another program's files reach the daemon too.
printf 'file://%s/one\n' "$D" | xclip -selection clipboard -t text/uri-list -i
got=$(req a '{"op":"local_clip","act":"files"}')
case "$got" in *"\"paths\":[\"$D/one\"]"*) ;; *) fail "xclip's files: $got" ;; esac

got=$(req a '{"op":"local_clip","act":"Files"}')
[ "$got" = '{"ok":false,"why":"不认识 Files（files / set_files）"}' ] || fail "Files: $got"

# A daemon without a display.
DISPLAY= start b 40341 乙机
got=$(req b '{"op":"local_clip","act":"files"}')
want='{"ok":false,"why":"乙机：没有 X 显示，剪贴板用不了：要在图形界面的会话里，或者设好 DISPLAY（DISPLAY=）"}'
[ "$got" = "$want" ] || fail "no display: $got"

[ $failed = 0 ] && echo "tolva local_clip: all checks passed"
exit $failed
