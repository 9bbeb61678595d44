#!/usr/bin/env bash
# A meeting in real windows against real daemons: A, B and C each on a screen of its own with a
# private PulseAudio and a synthetic camera, and a relay daemon R. A's meetings move to R beyond
# two participants: A calls B, then adds C through the add dialog (the ID typed in spaced groups);
# all three end in one room on R, every title says "via relay", every tile shows its member's
# camera (A's live); R's rooms list the three.
set -u
ui_app="$1"
library="$2"
testdir="$3"
tolva="$4"
here="$(dirname "$0")/.."
client="$here/ctl_client.py"

source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
source "$here/ui/ui_lib.sh"
source "$here/ui/ui_call_lib.sh"
start_directory 31290
mkdir -m 700 "$work/r"
printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": 40490,\n  "meet_relay": true\n}\n' \
  "$server_port" "$server_fp" >"$work/r/tolva.json"
start r 40490 中继机
R=$(my_id r)
id_r=$R
call_host a 40491 甲机 "{\"lang\": \"en\", \"meet_relay\": \"$R\", \"meet_mesh_max\": 2}"
call_host b 40492 乙机
call_host c 40493 丙机
A=$id_a
B=$id_b
C=$id_c
# Everyone lets everyone in by one password: the members view each other and the relay views
# the members' cameras for them.
for h in r a b c; do take_password $h meet-ui-pw-4; done
for h in r a b c; do
  for peer in $R $A $B $C; do
    [ "$peer" = "$(eval echo \$id_$h)" ] && continue
    prove_password $h "$peer" meet-ui-pw-4 "$h's proof to $peer"
  done
done
call_recent a "$B" 乙机
for h in a b c; do call_app $h; done
at "apps started"

# ---- A calls B (a mesh of two), B's page opens on A's room record; A adds C: three move to R
call_start a "$B"
call_use b
ui_wait call-page 20 >/dev/null || fail "no call page on B: $(tail -5 "$work/app-b.out")"
call_use a
ui_click call-add
ui_wait call-add-field 5 >/dev/null || fail "no add dialog"
ui_shot meet-add-a
xdotool type --delay 10 " ${C:0:3} ${C:3:3} ${C:6:3} "
ui_click call-add-ok
ui_gone call-add-field 5 || fail "the add dialog stays"
at "C added"
call_use c
ui_wait call-page 20 >/dev/null || fail "no call page on C: $(tail -5 "$work/app-c.out")"

# ---- one room on R: every title says via relay, every tile is live
for h in a b c; do
  call_use $h
  text_has call-status "via relay" 30 || fail "$h's status: '$(text_of call-status)'"
  for peer in $A $B $C; do
    [ "$peer" = "$(eval echo \$id_$h)" ] && continue
    ui_wait "call-picture-$peer" 20 >/dev/null || fail "$h: no picture of $peer: $(text_of "call-note-$peer")"
    # A's tiles are watched for a moving picture; the others' show one once they have it.
    [ $h = a ] && { ui_live "call-picture-$peer" || fail "$h: the picture of $peer is still"; }
  done
  ui_shot "meet-$h"
  echo "$h: $(text_of call-title) / $(text_of call-status)"
done
at "all live through R"
room=$(grep -o "进了会议 [0-9a-f]*" "$work/r.log" | head -1 | cut -d' ' -f2)
[[ "$room" =~ ^[0-9a-f]{32}$ ]] || fail "R's room name: '$room'"
for peer in $A $B $C; do
  grep -q "\[$peer\] 进了会议 $room" "$work/r.log" || fail "R's room lacks $peer: $(grep 会议 "$work/r.log")"
done
grep "离开会议 $room" "$work/r.log" && fail "a member left R's room"

[ $failed = 0 ] && echo "ui meet: all checks passed"
exit $failed
