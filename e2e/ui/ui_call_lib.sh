# Sourced after ui_lib.sh by the call scripts: hosts of a call, each on a screen of its own with a
# private PulseAudio and a daemon with a synthetic camera, and tolva-app on each.

# What both call scripts need and run with.
need_tools "xdotool, openbox, trayer, imagemagick, pulseaudio" xdotool openbox trayer import \
  pulseaudio pactl
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 LANG=C.UTF-8 QT_QUICK_BACKEND=software TZ=UTC
export TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL TOLVA_LOG VQS_PASSWORD VQ_CAMERA_FAKE PULSE_SERVER

started=$(date +%s.%N)
at() { echo "$1: $(python3 -c "import time;print(round(time.time()-$started,1))") s"; }

# Screen, PulseAudio, tolva.json (with the ui map UI, default {"lang":"en"}) and daemon of host
# NAME on PORT; its device ID in $id_<NAME>.
call_host() {  # NAME PORT COMPUTER-NAME [UI-JSON]
  local ui=${4:-'{"lang": "en"}'}
  start_desktop "$1" 1280x800
  start_pulse "$1" || fail "no PulseAudio for $1"
  mkdir -m 700 "$work/$1"
  printf '{\n  "server": "127.0.0.1:%s",\n  "server_fp": "%s",\n  "port": %s,\n  "ui": %s\n}\n' \
    "$server_port" "$server_fp" "$2" "$ui" >"$work/$1/tolva.json"
  PULSE_SERVER=$(eval echo \$pulse_$1) DISPLAY=$(eval echo \$display_$1) VQ_CAMERA_FAKE=1 \
    start "$1" "$2" "$3"
  eval "id_$1=$(my_id "$1")"
}

# tolva-app of host NAME on its screen, attached to its daemon.
call_app() {  # NAME
  DISPLAY=$(eval echo \$display_$1) XDG_RUNTIME_DIR="$work/run-$1" \
    PULSE_SERVER=$(eval echo \$pulse_$1) TOLVA_DIR="$work/$1" TOLVA_FFI_LIB="$library" start_app "$1"
}

# The steps that follow read host NAME's map and screen.
call_use() {  # NAME
  ui_use "$1"
  export DISPLAY=$(eval echo \$display_$1)
}

# A's device list holds these peers (ID and name pairs), so that a row's call button starts the
# call.
call_recent() {  # NAME ID NAME [ID NAME]…
  local dir="$work/$1" list="" sep=""
  shift
  while [ $# -ge 2 ]; do
    list="$list$sep{\"id\":\"$1\",\"name\":\"$2\"}"
    sep=","
    shift 2
  done
  printf '[%s]\n' "$list" >"$dir/app_recent.json"
}

# Host NAME calls PEER from its device list; its call page shows.
call_start() {  # NAME PEER
  call_use "$1"
  ui_wait "call-$2" 90 >/dev/null || fail "$1: no call button for $2: $(tail -5 "$work/app-$1.out")"
  # The list may still move while the home page fills in: a click that missed is made again.
  local i
  for i in 1 2 3; do
    ui_click "call-$2"
    ui_wait call-page 20 >/dev/null && return 0
  done
  fail "$1: no call page: $(tail -5 "$work/app-$1.out")"
}
