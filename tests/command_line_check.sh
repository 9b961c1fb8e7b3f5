#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# SPDX-FileCopyrightText: The Tarvik developers

# Runs the built program with the options that only inform. Qt is set up for
# an X display that does not exist, so a program that went on to make its
# window would fail here instead of answering.
set -uo pipefail
tarvik=$1 version=$2
failures=0

check() {  # name, expected first line, arguments...
  local name=$1 first=$2
  shift 2
  local out err status
  out=$(mktemp) err=$(mktemp)
  timeout 20 "$tarvik" "$@" >"$out" 2>"$err"
  status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL $name: exit status $status"; cat "$err"; failures=$((failures + 1))
  elif [ "$(head -n 1 "$out")" != "$first" ]; then
    echo "FAIL $name: first line '$(head -n 1 "$out")', expected '$first'"; failures=$((failures + 1))
  elif [ -s "$err" ]; then
    echo "FAIL $name: wrote to standard error:"; cat "$err"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
  rm -f "$out" "$err"
}

check version "Tarvik $version" --version
check help "Usage: tarvik [-h | --help | --version]" --help
check short-help "Usage: tarvik [-h | --help | --version]" -h
check version-among-qt-options "Tarvik $version" -platform xcb --version

# The help names what a user needs to reach a port.
for word in TARVIK_COM1 /dev/serial/by-id ports.conf Rcv.txt "(0D)"; do
  if ! "$tarvik" --help | grep -qF -- "$word"; then
    echo "FAIL help does not mention $word"; failures=$((failures + 1))
  fi
done

[ "$failures" -eq 0 ]
