#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# SPDX-FileCopyrightText: The Tarvik developers

# The Debian changelog made from CHANGELOG.md: the project's own file converts
# into a changelog that dpkg reads without a word of complaint, for the version
# built and the release the AppStream metadata names; a table of broken inputs
# is refused with the reason, so a mistake stops the build instead of reaching
# the package.
# Usage: tests/debian_changelog_check.sh SOURCE-DIR VERSION
set -uo pipefail
source_dir=$1 version=$2
convert=$source_dir/cmake/debian-changelog.sh
maintainer='The Tarvik developers <tarvik@tarvik.invalid>'
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0 passes=0

fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# ---- the project's changelog ----
if ! bash "$convert" "$source_dir/CHANGELOG.md" tarvik "$version" "$maintainer" "$work/changelog" 2>"$work/err"; then
  fail "CHANGELOG.md does not convert: $(cat "$work/err")"
else
  parsed_version=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>"$work/err")
  parsed_date=$(dpkg-parsechangelog -l "$work/changelog" -S Date 2>>"$work/err")
  release=$(grep -m1 -o '<release version="[^"]*" date="[^"]*"' "$source_dir/resources/tarvik.metainfo.xml")
  if [ -s "$work/err" ]; then
    fail "dpkg-parsechangelog complains: $(cat "$work/err")"
  elif [ "$parsed_version" != "$version" ]; then
    fail "the changelog's newest version is '$parsed_version', the version built $version"
  elif [ "$release" != "<release version=\"$version\" date=\"$(date -u -d "$parsed_date" +%F)\"" ]; then
    fail "the AppStream metadata's newest release is $release, the changelog's $version of $parsed_date"
  else
    echo "ok   CHANGELOG.md: $version of $parsed_date"
    passes=$((passes + 1))
  fi
fi

# ---- two versions: items, paragraphs, comments, back-quotes ----
cat >"$work/two.md" <<'EOF'
# Changelog

Words before the first version are left out.

## 2.0 (2027-03-01)

<!-- not for the package -->
- A `--flag` item that
  goes on.

## 1.0 (2026-12-16)

The first release.
EOF
cat >"$work/two.expected" <<EOF
tarvik (2.0) unstable; urgency=medium

  * A --flag item that
    goes on.

 -- $maintainer  Mon, 01 Mar 2027 00:00:00 +0000

tarvik (1.0) unstable; urgency=medium

  The first release.

 -- $maintainer  Wed, 16 Dec 2026 00:00:00 +0000
EOF
if ! bash "$convert" "$work/two.md" tarvik 2.0 "$maintainer" >"$work/two.out" 2>"$work/err"; then
  fail "two versions: refused: $(cat "$work/err")"
elif ! diff -u "$work/two.expected" "$work/two.out"; then
  fail "two versions: not the expected changelog"
elif [ "$(dpkg-parsechangelog -l "$work/two.out" --format rfc822 --all 2>&1 | grep '^Version:' | paste -sd' ')" \
       != "Version: 2.0 Version: 1.0" ]; then
  fail "two versions: dpkg does not read both entries"
else
  echo "ok   two versions"
  passes=$((passes + 1))
fi

# ---- what is refused, and why ----
long_item="- $(printf 'x%.0s' {1..77})"  # 79 columns here, 81 in the package
refused=(
  # name | CHANGELOG.md, \n for a line break | what the refusal says
  "older version on top|## 0.9 (2026-12-16)\n- a change|the version built is 1.0"
  "heading without a date|## 1.0\n- a change|a version heading is"
  "date in another form|## 1.0 (16.12.2026)\n- a change|a version heading is"
  "hyphen in the version|## 1.0-1 (2026-12-16)\n- a change|a version heading is"
  "a day that does not exist|## 1.0 (2026-02-30)\n- a change|no such date: 2026-02-30"
  "version without changes|## 1.0 (2026-12-16)\n\n## 0.9 (2026-12-01)\n- a change|version 1.0 lists no change"
  "the last version without changes|## 1.0 (2026-12-16)\n- a change\n## 0.9 (2026-12-01)\n|version 0.9 lists no change"
  "version listed twice|## 1.0 (2026-12-16)\n- a change\n## 1.0 (2026-12-01)\n- another|version 1.0 is listed twice"
  "older version dated later|## 1.0 (2026-12-16)\n- a change\n## 0.9 (2026-12-17)\n- another|not before the version above it"
  "same date twice|## 1.0 (2026-12-16)\n- a change\n## 0.9 (2026-12-16)\n- another|not before the version above it"
  "a line too long|## 1.0 (2026-12-16)\n$long_item|81 columns"
  "one space before a continuation|## 1.0 (2026-12-16)\n- a change\n that goes on|indented by two spaces"
  "a tab|## 1.0 (2026-12-16)\n-\ta change|a tab"
  "another heading inside|## 1.0 (2026-12-16)\n- a change\n### Fixed\n- a fix|only \"## VERSION"
  "no version at all|# Changelog\n\nNothing yet.|no \"## VERSION"
)
for row in "${refused[@]}"; do
  IFS='|' read -r name text reason <<<"$row"
  printf '%b\n' "$text" >"$work/case.md"
  if bash "$convert" "$work/case.md" tarvik 1.0 "$maintainer" >"$work/out" 2>"$work/err"; then
    fail "$name: accepted"
  elif ! grep -qF -- "$reason" "$work/err"; then
    fail "$name: refused, but not with '$reason': $(cat "$work/err")"
  elif [ -s "$work/out" ]; then
    fail "$name: refused, yet wrote a changelog"
  else
    passes=$((passes + 1))
  fi
done
echo "refusals checked: ${#refused[@]}"

echo "changelog: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
