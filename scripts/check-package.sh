#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# SPDX-FileCopyrightText: The Tarvik developers

# Checks what installing puts on a machine: the desktop entry, the AppStream
# metadata and the manual page pass their validators, and `cpack -G DEB` in
# the given build folder makes a package that holds them, the program, its
# copyright file and changelog, and the libraries it needs as dependencies;
# Debian's lintian finds no error and no warning in it (no tag is overridden).
# Usage: scripts/check-package.sh [build-folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

echo "-- desktop entry"
desktop-file-validate resources/tarvik.desktop

echo "-- AppStream metadata"
appstreamcli validate --no-net resources/tarvik.metainfo.xml

echo "-- manual page"
warnings=$(LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l resources/tarvik.1 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "$warnings" >&2
  exit 1
fi

echo "-- Debian package"
rm -f "$build"/tarvik_*.deb
cmake --build "$build" --target tarvik tarvik_man_page tarvik_changelog >/dev/null  # cpack packs what is built, as it is
(cd "$build" && cpack -G DEB >/dev/null)
package=$(ls "$build"/tarvik_*.deb)
contents=$(dpkg-deb -c "$package")
for file in ./usr/bin/tarvik ./usr/share/applications/tarvik.desktop \
            ./usr/share/icons/hicolor/scalable/apps/tarvik.svg \
            ./usr/share/metainfo/io.github.tarvik.Tarvik.metainfo.xml ./usr/share/man/man1/tarvik.1.gz \
            ./usr/share/doc/tarvik/copyright ./usr/share/doc/tarvik/changelog.gz; do
  if ! grep -qF " $file" <<<"$contents"; then
    echo "$package lacks $file" >&2
    exit 1
  fi
done
depends=$(dpkg-deb -f "$package" Depends)
for library in libqt6core6 libqt6gui6 libqt6widgets6 libqt6svg6 libc6; do
  if ! grep -qw "$library" <<<"$depends"; then
    echo "$package does not depend on $library: $depends" >&2
    exit 1
  fi
done
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$package" "$unpacked"
appstreamcli validate-tree --no-net "$unpacked" >/dev/null
desktop-file-validate "$unpacked/usr/share/applications/tarvik.desktop"
version="Tarvik $(sed -n 's/^project(Tarvik VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
if [ "$("$unpacked/usr/bin/tarvik" --version | head -n 1)" != "$version" ]; then
  echo "the packaged program does not answer --version with $version" >&2
  exit 1
fi
if ! zcat "$unpacked/usr/share/man/man1/tarvik.1.gz" | cmp -s - resources/tarvik.1; then
  echo "the packaged manual page differs from resources/tarvik.1" >&2
  exit 1
fi
if ! cmp -s "$unpacked/usr/share/doc/tarvik/copyright" cmake/copyright; then
  echo "the packaged copyright file differs from cmake/copyright" >&2
  exit 1
fi

echo "-- lintian"
# --fail-on: an error or a warning fails the check; the tags of lower levels
# (information, pedantic) do not.
status=0
findings=$(lintian --fail-on error,warning --tag-display-limit 0 "$package" 2>&1) || status=$?
findings=$(grep -v '^running with root privileges is not recommended!$' <<<"$findings" || true)
if [ "$status" -ne 0 ] || grep -qE '^[EW]: ' <<<"$findings"; then
  echo "$findings" >&2
  echo "lintian finds errors or warnings in $package (exit status $status)" >&2
  exit 1
fi
[ -z "$findings" ] || echo "$findings"
echo "lintian: no error, no warning"
echo "$package: $(dpkg-deb -f "$package" Version), depends on: $depends"
