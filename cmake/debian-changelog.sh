#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# SPDX-FileCopyrightText: The Tarvik developers

# Turns CHANGELOG.md into the Debian changelog of the package: one entry per
# "## VERSION (YYYY-MM-DD)" heading, "- " items as "  * " items, other lines
# indented by two spaces, back-quotes dropped; what comes before the first
# heading and HTML comments are left out. The entry of the newest version must
# be the version built. Refuses, naming the line, what would not make a valid
# changelog: a malformed heading, a version without changes or given twice,
# dates not going back in time, a line past 80 columns, a tab.
# Usage: cmake/debian-changelog.sh CHANGELOG.md PACKAGE VERSION "NAME <ADDRESS>" [OUTPUT]
#        (standard output without OUTPUT)
set -euo pipefail
export LC_ALL=C.UTF-8  # columns are characters, dates are in English

if [ $# -lt 4 ] || [ $# -gt 5 ]; then
  echo "usage: $0 CHANGELOG.md PACKAGE VERSION \"NAME <ADDRESS>\" [OUTPUT]" >&2
  exit 2
fi
input=$1 package=$2 version=$3 maintainer=$4 output=${5:-}

line_no=0
fail() {
  echo "$input:$line_no: $*" >&2
  exit 1
}

changelog=''          # the entries done so far
entry_version=''      # the entry being read
entry_date=''
entry_day=''          # its date as YYYYMMDD, to compare with the next one
entry_lines=()
declare -A seen=()

finish_entry() {
  [ -n "$entry_version" ] || return 0
  # Blank lines around the changes are the Markdown's, not the changelog's.
  while [ ${#entry_lines[@]} -gt 0 ] && [ -z "${entry_lines[-1]}" ]; do unset 'entry_lines[-1]'; done
  while [ ${#entry_lines[@]} -gt 0 ] && [ -z "${entry_lines[0]}" ]; do entry_lines=("${entry_lines[@]:1}"); done
  [ ${#entry_lines[@]} -gt 0 ] || fail "version $entry_version lists no change"
  [ -z "$changelog" ] || changelog+=$'\n'
  changelog+="$package ($entry_version) unstable; urgency=medium"$'\n\n'
  changelog+=$(printf '%s\n' "${entry_lines[@]}")$'\n\n'
  changelog+=" -- $maintainer  $entry_date"$'\n'
  entry_lines=()
}

in_comment=false
heading='^## ([0-9][A-Za-z0-9.+~]*) \(([0-9]{4})-([0-9]{2})-([0-9]{2})\)$'
while IFS= read -r line || [ -n "$line" ]; do
  line_no=$((line_no + 1))
  if $in_comment || [[ $line == '<!--'* ]]; then
    in_comment=true
    [[ $line != *'-->'* ]] || in_comment=false
    continue
  fi
  if [[ $line == '#'* ]]; then
    if [[ $line == '## '* ]]; then
      [[ $line =~ $heading ]] || fail "a version heading is \"## VERSION (YYYY-MM-DD)\": $line"
      finish_entry
      new_version=${BASH_REMATCH[1]}
      day="${BASH_REMATCH[2]}${BASH_REMATCH[3]}${BASH_REMATCH[4]}"
      iso="${BASH_REMATCH[2]}-${BASH_REMATCH[3]}-${BASH_REMATCH[4]}"
      if [ -z "$changelog" ] && [ "$new_version" != "$version" ]; then
        fail "the newest version is $new_version, but the version built is $version"
      fi
      [ -z "${seen[$new_version]:-}" ] || fail "version $new_version is listed twice"
      seen[$new_version]=1
      # GNU date refuses a day that does not exist, such as 2026-02-30.
      [ "$(date -u -d "$iso" +%Y%m%d 2>/dev/null)" = "$day" ] || fail "no such date: $iso"
      if [ -n "$entry_day" ] && [ "$day" -ge "$entry_day" ]; then
        fail "version $new_version is dated $iso, not before the version above it"
      fi
      entry_version=$new_version entry_day=$day
      entry_date=$(date -u -d "$iso" '+%a, %d %b %Y %H:%M:%S +0000')
      continue
    fi
    [ -z "$entry_version" ] || fail "only \"## VERSION (YYYY-MM-DD)\" headings may follow the first version: $line"
  fi
  [ -n "$entry_version" ] || continue  # the title and the words before the first version
  [[ $line != *$'\t'* ]] || fail "a tab; indent with spaces"
  line=${line//\`/}
  if [ -z "$line" ]; then
    converted=''
  elif [[ $line == '- '* ]]; then
    converted="  * ${line:2}"
  elif [[ $line == '  '[^\ ]* ]]; then
    converted="    ${line:2}"
  elif [[ $line == ' '* ]]; then
    fail "a line that goes on an item is indented by two spaces"
  else
    converted="  $line"
  fi
  [ ${#converted} -le 80 ] || fail "${#converted} columns in the package's changelog, more than 80"
  entry_lines+=("$converted")
done <"$input"
finish_entry
[ -n "$changelog" ] || fail "no \"## VERSION (YYYY-MM-DD)\" heading"

if [ -n "$output" ]; then
  printf '%s' "$changelog" >"$output"
else
  printf '%s' "$changelog"
fi
