#!/usr/bin/env bash
# A fatal failure in raw mode leaves the terminal as it was: the crash program runs in a tmux pane
# between two `stty -g`, once per way of failing. The pane runs a plain `sh -c`: an interactive
# shell would put its own modes back and hide a fault.
set -u
crash="$1"
command -v tmux >/dev/null || {
  echo "SKIP: no tmux"
  exit 77
}
work=$(mktemp -d)
tm() { tmux -L "vqs-fatal-$$" -f /dev/null "$@"; }
trap 'tm kill-server 2>/dev/null; rm -rf "$work"' EXIT
failed=0
for how in throw abort segv exit; do
  rm -f "$work/done"
  tm new-session -d -s "$how" -x 80 -y 24 \
    "sh -c 'stty -g >$work/before; $crash $how 2>$work/err; echo \$? >$work/rc; stty -g >$work/after; touch $work/done; sleep 30'"
  for i in $(seq 100); do
    [ -e "$work/done" ] && break
    sleep 0.1
  done
  if [ ! -e "$work/done" ]; then
    echo "FAIL $how: the pane did not finish"
    failed=1
    continue
  fi
  if [ "$(cat "$work/before")" != "$(cat "$work/after")" ]; then
    echo "FAIL $how: stty -g $(cat "$work/before") became $(cat "$work/after")"
    failed=1
    continue
  fi
  rc=$(cat "$work/rc")
  case "$how" in
    exit) [ "$rc" = 0 ] || { echo "FAIL exit: status $rc"; failed=1; } ;;
    *) [ "$rc" -gt 128 ] || { echo "FAIL $how: status $rc, want a signal"; failed=1; } ;;
  esac
  [ "$how" = throw ] && ! grep -q "console crash test" "$work/err" &&
    { echo "FAIL throw: no report: $(cat "$work/err")"; failed=1; }
  echo "$how: status $rc, modes kept"
done
[ $failed = 0 ] && echo "console fatal hook: all checks passed"
exit $failed
