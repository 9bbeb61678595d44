#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages (Debian 12, as root, no prompts).
set -euo pipefail

export DEBIAN_FRONTEND=noninteractive
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# ngtcp2 1.x is only in bookworm-backports.
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  echo 'deb http://deb.debian.org/debian bookworm-backports main' |
    $SUDO tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
fi

PKGS=(
  build-essential g++ clang clang-format libclang-rt-14-dev cmake ninja-build pkg-config git ccache
  mold lld
  libgtest-dev libgmock-dev
  libboost1.81-dev
  libgnutls28-dev nettle-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libpng-dev zlib1g-dev libicu-dev
  libopenh264-dev libaom-dev libjpeg62-turbo-dev libturbojpeg0-dev ffmpeg
  libopus-dev libpulse-dev pulseaudio sox
  libx11-dev libxext-dev libxrandr-dev libxtst-dev libxi-dev libxcb-xfixes0-dev xvfb xdotool x11-utils
  x11-xserver-utils xclip
  iproute2 util-linux python3 tinyproxy-bin coturn iptables valgrind tmux usbip
  libsystemd-dev
  liblwip-dev iputils-ping bind9-dnsutils iperf3 curl
  libfuse3-dev fuse3 strace
  rsync openssh-client openssh-server
)
BACKPORTS=(libngtcp2-dev libngtcp2-crypto-gnutls-dev)

missing=()
for p in "${PKGS[@]}" "${BACKPORTS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${PKGS[@]}"
  $SUDO apt-get install -y -q --no-install-recommends -t bookworm-backports "${BACKPORTS[@]}"
fi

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
