#!/usr/bin/env bash
# The window program's processor time while its desktop tab shows a peer's screen, for a still
# screen (a red background) and a moving one (bench/desktop_paint, 60 repaints a second), with
# each renderer: Qt's software renderer and OpenGL (Mesa llvmpipe under Xvfb: no GPU), and the
# program's own choice. Daemon B and tolva-app with daemon A in its process run in a private
# network namespace on private X screens. Prints the share of one core over SECONDS.
# Reference: on a machine without a GPU, streaming 1280x720 at 12-15 fps took 149-161 % with the
# OpenGL renderer painting every display frame, 21.5 % in software.
# Usage: bench/desk_render.sh BUILD_DIR [SECONDS]   (15 unless given)
set -u
build="$(cd "$1" && pwd)"
seconds="${2:-15}"
ui_app="$build/bin/tolva-app"
tolva="$build/bin/tolva"
testdir="$build/bin/tolva-testdir"
paint="$build/bench/desktop_paint"
here="$(dirname "$0")/../e2e"
client="$here/ctl_client.py"
source "$here/netns_lib.sh"
source "$here/daemons_lib.sh"
UI_SHOTS="${UI_SHOTS:-$work/shots}" source "$here/ui/ui_lib.sh"
need_tools "xvfb, openbox, trayer, xdotool, imagemagick" Xvfb openbox trayer xdotool import
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9 LANG=C.UTF-8
unset TOLVA_DIR TOLVA_FFI_LIB SPDLOG_LEVEL QT_QUICK_BACKEND QSG_RHI_BACKEND

start_directory 31295
pB=40396
start_desktop b 1280x720
xsetroot -solid red
start b $pB 乙机
take_password b desk-pw-bench
start_desktop a 1280x800
mkdir -m 700 "$work/a"
printf '{\n  "server": "127.0.0.1:31295",\n  "server_fp": "%s",\n  "port": 40395\n}\n' \
  "$server_fp" >"$work/a/tolva.json"

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

run() {  # LABEL ENV...
  local label=$1 t0 t1 pid
  shift
  env "$@" TOLVA_DIR="$work/a" TOLVA_TEST_UI_MAP="$work/ui-r.json" "$ui_app" >"$work/app-r.out" 2>&1 &
  pid=$!
  pids+=($pid)
  ui_use r
  ui_wait peer-id 90 >/dev/null || { echo "$label: no connect box"; kill $pid; return; }
  ui_type peer-id "127.0.0.1:$pB"
  xdotool key Return
  if ui_wait password-field 20 >/dev/null; then
    ui_type password-field "desk-pw-bench"
    xdotool key Return
  fi
  ui_wait desk-picture 30 >/dev/null || { echo "$label: no picture"; kill $pid; return; }
  sleep 3
  t0=$(cpu_ticks $pid)
  sleep "$seconds"
  t1=$(cpu_ticks $pid)
  local status
  status=$(text_of desk-status)
  printf '%-34s %6.1f %% of a core   (%s)\n' "$label" \
    "$(python3 -c "print(($t1 - $t0) * 100 / $(getconf CLK_TCK) / $seconds)")" "$status"
  grep -m1 'renderer' "$work/app-r.out" | sed 's/^/    /'
  kill $pid
  wait $pid 2>/dev/null
}

echo "tolva-app streaming 1280x720 from B, ${seconds} s each:"
run "still, software"      QT_QUICK_BACKEND=software
run "still, OpenGL (llvmpipe)" QSG_RHI_BACKEND=opengl
run "still, its own choice"
DISPLAY=$display_b "$paint" &
pids+=($!)
run "moving, software"      QT_QUICK_BACKEND=software
run "moving, OpenGL (llvmpipe)" QSG_RHI_BACKEND=opengl
run "moving, its own choice"
