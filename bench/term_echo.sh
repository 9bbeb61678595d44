#!/usr/bin/env bash
# Keystroke echo of a remote terminal: `vqs shell` through two daemons against `ssh -tt` to a
# private sshd, both run on a pseudo-terminal of their own and both reaching an interactive shell
# on the same machine, one key at a time (bench/term_echo.py); p50 and p99 of each, in one run.
# Everything runs in a private network namespace. Goal: our p50 within 1.2x of ssh -tt.
# Usage: bench/term_echo.sh BUILD_DIR [KEYS]   (300 unless given)
set -u
build="$(cd "$1" && pwd)"
keys="${2:-300}"
tolva="$build/bin/tolva"
vqs="$build/bin/vqs"
testdir="$build/bin/tolva-testdir"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../e2e/netns_prelude.sh"
source "$here/private_sshd.sh"
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; wait 2>/dev/null; rm -rf "$work"' EXIT
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD

wait_for() {  # file pattern seconds
  for _ in $(seq $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
req() { python3 "$here/../e2e/ctl_client.py" req "$work/$1/tolva.sock" "$2"; }

"$testdir" --dir "$work/srv" --port 31191 >"$work/srv.out" 2>/dev/null &
pids+=($!)
wait_for "$work/srv.out" . 5 || {
  echo "the directory server did not start"
  exit 1
}
fp_srv=$(head -1 "$work/srv.out")
for d in a:40391 b:40392; do
  name=${d%%:*}
  mkdir -m 700 "$work/$name"
  printf '{"server":"127.0.0.1:31191","server_fp":"%s","port":%s}\n' "$fp_srv" "${d##*:}" \
    >"$work/$name/tolva.json"
  "$tolva" --dir "$work/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
done
for name in a b; do
  wait_for "$work/$name.log" "tolva 起来了" 60 || {
    echo "daemon $name did not start: $(tail -5 "$work/$name.log")"
    exit 1
  }
done
req b '{"op":"settings","set":{"password":"echo-pass-7","auth":"password"}}' >/dev/null
VQS_PASSWORD=echo-pass-7 "$vqs" --dir "$work/a" 127.0.0.1:40392 auth 2>"$work/auth.err" || {
  echo "auth: $(cat "$work/auth.err")"
  exit 1
}

export TERM=xterm-256color
python3 "$here/term_echo.py" "vqs shell (two daemons)" "$keys" -- \
  "$vqs" --dir "$work/a" 127.0.0.1:40392 shell || echo "vqs shell: failed"

mkdir -p "$work/ssh"
if start_private_sshd "$work/ssh" 2291 >"$work/sshd.why" 2>&1; then
  python3 "$here/term_echo.py" "ssh -tt aes128-gcm" "$keys" -- \
    ssh "${ssh_opts[@]}" -tt -p 2291 root@127.0.0.1 || echo "ssh -tt: failed"
else
  echo "ssh -tt: not measured: $(cat "$work/sshd.why")"
fi
