#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# SPDX-FileCopyrightText: The Tarvik developers

# Builds the Debian package build-package/tarvik_<version>_<arch>.deb: the
# program alone (no tests, no benchmarks), stripped, with its desktop entry,
# icon, AppStream metadata and manual page. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTARVIK_BENCH=OFF >/dev/null
cmake --build build-package -j "$(nproc)"
rm -f build-package/tarvik_*.deb
(cd build-package && cpack -G DEB >/dev/null)
ls build-package/tarvik_*.deb
