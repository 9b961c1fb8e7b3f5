#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# SPDX-FileCopyrightText: The Tarvik developers

# Runs a command as a program of a desktop with a screen reader on: inside a
# D-Bus session of its own (start it under dbus-run-session), with the AT-SPI
# accessibility bus and its registry up and Qt told to use them whether or
# not the desktop says a screen reader runs.
#
#   dbus-run-session -- a11y_session.sh COMMAND [ARGUMENT...]
set -eu

# The accessibility bus puts its socket in the runtime folder; one of our own
# keeps it apart from any other session on the machine.
XDG_RUNTIME_DIR=$(mktemp -d)
export XDG_RUNTIME_DIR
/usr/libexec/at-spi-bus-launcher --launch-immediately &
launcher=$!
trap 'kill "$launcher" 2>/dev/null || true; rm -rf "$XDG_RUNTIME_DIR"' EXIT

# The launcher owns org.a11y.Bus once the accessibility bus is up.
tries=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q 'boolean true'; do
  tries=$((tries + 1))
  if [ "$tries" -ge 100 ]; then
    echo "a11y_session.sh: the accessibility bus did not start" >&2
    exit 1
  fi
  sleep 0.1
done

QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 "$@"
