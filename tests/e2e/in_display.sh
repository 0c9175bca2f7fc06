#!/usr/bin/env bash
# Runs a command in an X server and a session bus of its own. The server takes a free display
# number itself (-displayfd), so that runs side by side never pick the same one.
set -euo pipefail
work=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$work"' EXIT
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
if ! read -r number <"$work/display"; then
  cat "$work/xvfb.log" >&2
  exit 1
fi
DISPLAY=:$number dbus-run-session -- "$@"
