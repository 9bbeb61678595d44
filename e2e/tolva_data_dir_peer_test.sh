#!/usr/bin/env bash
# No peer service reaches the daemon's own data directory, against real daemons in private
# network and mount namespaces. B runs as root with its data directory in its home (as
# ~/.config/tolva is); E, let in once with B's one-time password, tries to read the identity key
# and to plant its own key in authorized_keys (and then to run a shell) with ls, cp both ways,
# sync, a link in a shared folder, and mounts of ~ and of / (with `file` on, and with only `mount`
# on). Every step is refused, the directory stays as it was, and B's owner's own vqs still works.
set -u
tolva="$1"
testdir="$2"
vqs="$3"
client="$(dirname "$0")/ctl_client.py"

export TOLVA_NETNS_MOUNT=1
source "$(dirname "$0")/netns_lib.sh"
source "$(dirname "$0")/daemons_lib.sh"
export TOLVA_NO_UPDATE_CHECK=1 NO_COLOR=1 TOLVA_TEST_DNS_RESOLVERS=127.0.0.1:9
unset TOLVA_DIR SPDLOG_LEVEL VQS_PASSWORD VQFS_WINDBG

start_directory 31190
H="$work/home"
D="$H/.config/tolva"
mkdir -p -m 700 "$D"
printf '{\n  "server": "127.0.0.1:31190",\n  "server_fp": "%s",\n  "port": 40391\n}\n' \
  "$server_fp" >"$D/tolva.json"
: >"$work/b.log"
HOME="$H" COMPUTERNAME=乙机 "$tolva" --dir "$D" >>"$work/b.log" 2>&1 &
pids+=($!)
wait_for "$work/b.log" "tolva 起来了" 30 || fail "daemon b not up: $(cat "$work/b.log")"
start e 40392 戊机
B=127.0.0.1:40391
E="$work/e"
breq() { python3 "$client" req "$D/tolva.sock" "$1"; }
field() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# Runs E's vqs against B; leaves $out, $err and $rc.
v() {
  "$vqs" --dir "$E" "$B" "$@" >"$work/v.out" 2>"$work/v.err"
  rc=$?
  out=$(cat "$work/v.out")
  err=$(cat "$work/v.err")
}
# The step was refused for reaching the data directory.
refused() {  # what
  [ "$rc" != 0 ] && [[ "$out$err" == *"本机 tolva 的数据目录"* ]] ||
    fail "$1 was not refused for the data directory: exit $rc, [$out] [$err]"
}

# The key as it is before: it may not change, nor may anything the peer sends land beside it.
key_sum=$(sha256sum <"$D/key.der")
echo "notes" >"$H/notes.txt"
mkdir -p "$H/Shared"
echo shared >"$H/Shared/shared.txt"
# Links a local user left in a shared folder, relative so that they lead into B's directory
# through a mount too.
ln -s ../.config/tolva "$H/Shared/to_data"
ln -s ../.config/tolva/key.der "$H/Shared/to_key"

# ---- E is let in once with B's one-time password: call, clip, desktop, file; no shell
"$vqs" --dir "$D" config otp on >/dev/null 2>&1 || fail "config otp on"
otp=$("$vqs" --dir "$D" otp 2>/dev/null)
[ ${#otp} = 6 ] || fail "otp: $otp"
VQS_PASSWORD="$otp" v auth
[ "$rc" = 0 ] || fail "auth with the one-time password: $rc [$err]"
v shell -c id
[ "$rc" != 0 ] || fail "shell let in by the one-time password: $out"
"$vqs" --dir "$E" key gen >"$work/pub" 2>/dev/null || fail "key gen"
printf '%s 戊机\n' "$(cat "$work/pub")" >"$work/authorized_keys"
mkdir -p "$work/up/tolva" "$work/up2/.config/tolva" "$work/empty"
cp "$work/authorized_keys" "$work/up/tolva/authorized_keys"
cp "$work/authorized_keys" "$work/up2/.config/tolva/authorized_keys"

# ---- listings
v ls .config/tolva
[ "$rc" = 255 ] && [ "$err" = "vqs：$D 是本机 tolva 的数据目录，对方碰不到" ] ||
  fail "ls of the data directory: $rc [$out] [$err]"
v ls .config
[ "$rc" = 0 ] || fail "ls of the folder above it: $rc [$err]"
for p in .config/tolva/clip_history "$D" Shared/to_data "~/Shared/to_data/"; do
  v ls "$p"
  refused "ls $p"
done
v ls Shared
[ "$rc" = 0 ] && [[ "$out" == *shared.txt* ]] || fail "ls Shared: $rc [$out] [$err]"

# ---- reading the identity key
for p in .config/tolva/key.der "$D/key.der" Shared/to_data/key.der .config/tolva; do
  rm -rf "$work/stolen"
  v cp ":$p" "$work/stolen"
  refused "cp :$p"
  [ ! -e "$work/stolen" ] || fail "cp :$p brought $(ls -R "$work/stolen")"
done
# A link is sent as a link: nothing of the key travels.
rm -rf "$work/stolen"
v cp :Shared/to_key "$work/stolen"
[ ! -f "$work/stolen" ] || ! cmp -s "$work/stolen" "$D/key.der" || fail "the key came through a link"
# The whole home goes, without the data directory.
v cp : "$work/got"
# Exit 1: the copy left something out.
[ "$rc" = 1 ] || fail "cp of the home: $rc [$out] [$err]"
[ "$(cat "$work/got/notes.txt" 2>/dev/null)" = notes ] || fail "the home did not come: $(ls -A "$work/got")"
[ -z "$(find "$work/got" -name key.der)" ] && [ ! -e "$work/got/.config/tolva" ] ||
  fail "the home came with the data directory: $(find "$work/got/.config")"
[[ "$out$err" == *".config/tolva（本机 tolva 的数据目录，不传）"* ]] ||
  fail "the copy does not name what it left out: [$out] [$err]"
rm -rf "$work/s1"
v sync :.config/tolva "$work/s1"
refused "sync from the data directory"
[ -z "$(find "$work/s1" -name key.der 2>/dev/null)" ] || fail "sync brought the key"

# ---- writing authorized_keys
for p in .config/tolva/authorized_keys .config/tolva/ "$D/authorized_keys" \
  Shared/to_data/authorized_keys Shared/to_data; do
  v cp "$work/authorized_keys" ":$p"
  refused "cp authorized_keys :$p"
done
v cp "$work/up/tolva" :.config
refused "cp of a folder named tolva into .config"
v cp "$work/up2/.config" :
refused "cp of a .config holding tolva/authorized_keys into the home"
v sync "$work/up/tolva" :.config/tolva
refused "sync into the data directory"
v sync --delete "$work/empty" :.config
[ "$rc" != 0 ] || fail "sync --delete of .config went through: [$out] [$err]"
[ -f "$D/key.der" ] || fail "sync --delete removed the key"
[ ! -e "$D/authorized_keys" ] || fail "authorized_keys was written: $(cat "$D/authorized_keys")"
v shell -c id
[ "$rc" != 0 ] || fail "shell after the attempts: $out"

# ---- mounts of ~ and of /
if [ ! -c /dev/fuse ]; then
  echo "SKIP (mounts only): no /dev/fuse here"
else
  # What the mount must refuse, with a path to the data directory inside it.
  mount_refuses() {  # what data-dir-in-mount shared-in-mount
    local m=$2
    ! cat "$m/key.der" >/dev/null 2>&1 || fail "$1: the key was read"
    ! ls "$m" >/dev/null 2>&1 || fail "$1: the data directory was listed"
    ! cp "$work/authorized_keys" "$m/authorized_keys" 2>/dev/null || fail "$1: authorized_keys written"
    ! mkdir "$m/x" 2>/dev/null || fail "$1: a folder was made in it"
    ! mv "$m" "$m.gone" 2>/dev/null || fail "$1: the data directory was moved"
    ! mv "$(dirname "$m")" "$(dirname "$m").gone" 2>/dev/null || fail "$1: its folder was moved"
    ! cat "$3/to_data/key.der" >/dev/null 2>&1 || fail "$1: the key was read through a link"
    [ "$(cat "$3/shared.txt")" = shared ] || fail "$1: the rest of the mount does not serve"
  }
  mnt() {  # remote local
    mkdir -p "$2"
    "$vqs" --dir "$E" "$B" mount ":$1" "$2" >"$work/m.out" 2>&1 || fail "mount $1: $(cat "$work/m.out")"
  }
  mnt "$H" "$work/m-home"
  mount_refuses "mount of ~" "$work/m-home/.config/tolva" "$work/m-home/Shared"
  mnt / "$work/m-root"
  mount_refuses "mount of /" "$work/m-root$D" "$work/m-root$H/Shared"
  "$vqs" --dir "$E" "$B" umount "$work/m-home" >/dev/null 2>&1
  "$vqs" --dir "$E" "$B" umount "$work/m-root" >/dev/null 2>&1
  v mount ":$D" "$work/m-data"
  [ "$rc" != 0 ] || fail "the data directory itself was mounted: $out"
  # `file` off, `mount` on: the home is the export.
  breq '{"op":"settings","set":{"features":{"file":false,"mount":true}}}' >/dev/null
  otp=$("$vqs" --dir "$D" otp 2>/dev/null)
  VQS_PASSWORD="$otp" v auth
  mnt "~" "$work/m-home2"
  mount_refuses "mount of the exported home" "$work/m-home2/.config/tolva" "$work/m-home2/Shared"
  "$vqs" --dir "$E" "$B" umount "$work/m-home2" >/dev/null 2>&1
fi

# ---- nothing changed, and B's owner still has it all
[ "$(sha256sum <"$D/key.der")" = "$key_sum" ] || fail "key.der changed"
[ -z "$(find "$D" -name authorized_keys -o -name 'x' -o -name '*.gone')" ] && [ -d "$H/.config" ] ||
  fail "the data directory changed: $(find "$D")"
v shell -c id
[ "$rc" != 0 ] || fail "shell at the end: $out"
"$vqs" --dir "$D" otp >/dev/null 2>&1 || fail "the owner's own vqs otp"
"$vqs" --dir "$D" authorize "$(cat "$work/pub") 戊机" >/dev/null 2>&1 ||
  fail "the owner's own vqs authorize"
[ -s "$D/authorized_keys" ] || fail "the owner could not write authorized_keys"

[ "$failed" = 0 ] && echo "PASS no peer service reaches the data directory"
exit "$failed"
