#!/usr/bin/env bash
# Installs every Debian package that building, testing and running halvern needs.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  # build
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  # Qt, coroutines, JSON, Unicode
  qt6-base-dev qt6-base-dev-tools qt6-websockets-dev libqt6sql6-sqlite
  qcoro-qt6-dev nlohmann-json3-dev libicu-dev unicode-data
  # halvern-server on several nodes: PostgreSQL (client library, Qt's driver, a server for the tests)
  libpq-dev libqt6sql6-psql postgresql-15
  # ... and Redis for presence and routing (client library, a server for the tests)
  libhiredis-dev redis-server
  # ... and HAProxy in front of the nodes (the balancer and cluster tests)
  haproxy
  # media
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-nice gstreamer1.0-tools
  # desktop integration and running under a virtual display
  libdbus-1-3 dbus dbus-x11 xvfb xauth fonts-noto-color-emoji fonts-dejavu-core
  libxkbcommon-x11-0 libxcb-cursor0 libxcb-icccm4 libxcb-keysyms1 libxcb-shape0
  libxcb-xinerama0 libxcb-randr0 libxcb-render-util0 libxcb-image0
  # tools for the run helper and screenshots
  netcat-openbsd imagemagick
  # test certificates for the server's TLS test
  openssl
  # end-to-end journeys: driving the clients through the accessibility bus
  python3 python3-pyatspi python3-gi python3-xlib at-spi2-core dbus-daemon xdotool x11-utils
  # Debian packages: building and checking them
  debhelper lintian desktop-file-utils appstream
  # a private sound server for the device-following tests
  pulseaudio pulseaudio-utils
  # the Windows host: mingw-w64 cross compiler, Wine to run it, wrestool to read its resources
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 icoutils python3
  # the network lab: namespaces (unshare, nsenter) and links (ip)
  util-linux iproute2
  # calls through a TURN relay behind the lab's routers (NAT and filtering)
  coturn nftables
  # calls with real browsers (bench/browser_peer), in private network namespaces
  chromium firefox-esr
)

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}"
