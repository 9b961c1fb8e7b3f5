#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# SPDX-FileCopyrightText: The Tarvik developers

# Installs the Debian 12 packages that building, running and testing Tarvik need,
# and only those that are missing. Works as root or, through sudo, as a normal user.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config   # compiler and build
  qt6-base-dev qt6-base-dev-tools libgl-dev       # Qt 6 Widgets and its CMake packages
  qt6-svg-dev                                     # drawing the icons
  libgtest-dev libgmock-dev                       # unit and integration tests
  qt6-base-private-dev                            # tests turn accessibility on as a platform does
  libbenchmark-dev                                # throughput benchmarks
  clang libclang-rt-dev                           # libFuzzer targets (fuzz/)
  fonts-arphic-uming                              # Song-style CJK font for the Chinese captions
  xvfb xauth                                      # a display for screenshots on headless machines
  dbus at-spi2-core                               # window_bench with a screen reader on (an accessibility bus)
  dpkg-dev desktop-file-utils appstream man-db    # the Debian package and its checks
  lintian                                         # Debian's policy checks on the built package
  ser2net                                         # a serial server for the network ports' tests
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  echo "These packages are missing and neither root nor sudo is available: ${missing[*]}" >&2
  exit 1
fi
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
