#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# SPDX-FileCopyrightText: The Tarvik developers

# Every file of the repository names its licence and copyright holder near its
# top (after a shebang or an XML declaration), or, when its format has no
# comments, in a FILE.license beside it; LICENSE, the licence's own text, is
# the one exception. The licence is GPL-3.0-or-later, but for the AppStream
# metadata: CC0-1.0, as its metadata_license says.
# Usage: tests/spdx_check.sh SOURCE-DIR   (exit 77, skipped, outside a git work tree)
set -uo pipefail
cd "$1" || exit 1
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git work tree: the files to check are not known"
  exit 77
fi

failures=0 checked=0
# One git call lists the files with what git makes of them: "i/-text" is a
# binary file. Everything else is done by the shell, without a process a file.
while IFS= read -r entry; do
  file=${entry#*$'\t'}
  [ "$file" != LICENSE ] || continue
  [[ $file != *.license ]] || continue
  [ -e "$file" ] || continue  # deleted but not yet committed
  checked=$((checked + 1))
  holder=$file
  if [[ $entry == 'i/-text '* ]] || [ -e "$file.license" ]; then
    holder=$file.license
  fi
  expected='GPL-3.0-or-later'
  [ "$file" != resources/tarvik.metainfo.xml ] || expected='CC0-1.0'
  top=''
  if [ -r "$holder" ]; then
    mapfile -t -n 5 lines <"$holder"
    printf -v top "%s\n" "${lines[@]}"
  fi
  if [[ ! $top =~ SPDX-License-Identifier:\ $expected($|[[:space:]]) ]]; then
    echo "FAIL $file: no 'SPDX-License-Identifier: $expected' in the first lines of $holder"
    failures=$((failures + 1))
  elif [[ $top != *'SPDX-FileCopyrightText: The Tarvik developers'* ]]; then
    echo "FAIL $file: no 'SPDX-FileCopyrightText: The Tarvik developers' in the first lines of $holder"
    failures=$((failures + 1))
  fi
done < <(git ls-files --eol --cached --others --exclude-standard)

echo "spdx: $((checked - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
