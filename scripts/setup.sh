#!/usr/bin/env bash
# Installs what building and running the programs needs from Debian's packages (Debian 12, as
# root, no prompts); with --tests also every tool the tests drive. `scripts/build.sh` runs it
# plainly, `scripts/test.sh` with --tests.
set -euo pipefail

tests=0
[ "${1:-}" = --tests ] && tests=1

export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# ngtcp2 1.x is only in bookworm-backports.
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo 'deb http://deb.debian.org/debian bookworm-backports main' |
    $SUDO tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
fi

# Building, and what the daemon runs: fusermount3 for mounts, ffmpeg for the vehicle link's test
# video, the usbip tools with kmod's modprobe for USB, iproute2 for the VPN. The desktop
# application: Qt 6 with the QML modules it imports (Debian's QML packages do not pull each other
# in; the offscreen and X platform plugins are only a recommendation of libqt6gui6), QCoro, and a
# font with the Chinese characters of its texts.
PKGS=(
  build-essential g++ cmake ninja-build pkg-config git ccache mold lld
  libboost1.81-dev
  libgnutls28-dev nettle-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libpng-dev zlib1g-dev libicu-dev
  libopenh264-dev libaom-dev libjpeg62-turbo-dev libturbojpeg0-dev ffmpeg
  libopus-dev libpulse-dev
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxi-dev libxdamage-dev libxcb-xfixes0-dev
  libsystemd-dev liblwip-dev libfuse3-dev fuse3
  iproute2 usbip kmod
  qt6-base-dev qt6-declarative-dev qt6-qpa-plugins qcoro-qt6-dev fonts-noto-cjk
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-templates
  qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-dialogs
  qml6-module-qt-labs-folderlistmodel
  libgl1-mesa-dri libxcb-xkb-dev
  libqrencode-dev libvterm-dev fonts-dejavu-core
)
# The tests: compilers and checkers, X and sound servers, peers of every protocol, tools (xdg-open,
# update-desktop-database and gio launch the installed link handler and a desktop shortcut).
TEST_PKGS=(
  clang clang-format libclang-rt-14-dev libgtest-dev libgmock-dev
  pulseaudio sox xvfb xdotool x11-utils x11-xserver-utils xclip openbox trayer imagemagick
  util-linux python3 tinyproxy-bin coturn iptables valgrind tmux
  iputils-ping bind9-dnsutils iperf3 curl strace
  rsync openssh-client openssh-server
  xdg-utils desktop-file-utils libglib2.0-bin
)
BACKPORTS=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)
[ "$tests" = 1 ] && PKGS+=("${TEST_PKGS[@]}")

missing=()
for p in "${PKGS[@]}" "${BACKPORTS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${PKGS[@]}"
  $SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports "${BACKPORTS[@]}"
fi

[ "$tests" = 1 ] || exit 0

# The browser viewer's end-to-end test: Debian's Chromium, driven by playwright-core (pinned in
# e2e/browser/package-lock.json; it downloads no browser). Node and npm come from Debian only when
# no npm is on PATH: Debian's npm conflicts with a NodeSource nodejs.
BROWSER_PKGS=(chromium)
if ! command -v npm >/dev/null; then BROWSER_PKGS+=(nodejs npm); fi
missing=()
for p in "${BROWSER_PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
(cd "$(dirname "$0")/../e2e/browser" && npm ci --ignore-scripts --no-audit --no-fund)
# The MCP server's end-to-end test drives vqs mcp with the official client (pinned in
# vqs/tests/mcp_sdk/package-lock.json).
(cd "$(dirname "$0")/../vqs/tests/mcp_sdk" && npm ci --ignore-scripts --no-audit --no-fund)
