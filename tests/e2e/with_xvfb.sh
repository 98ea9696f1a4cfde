#!/bin/bash
# Usage: with_xvfb.sh <command> [args...]
# Runs the command on a private X server (1280x800x24, no TCP) and stops the server after it.
# The server picks its own free display number (-displayfd) and only clients holding this
# run's cookie may connect: two tests starting at once can never share one display, as they
# can with `xvfb-run -a`, which picks the number itself before the server takes it.
set -u

dir=$(mktemp -d "${TMPDIR:-/tmp}/zorv-xvfb-XXXXXX") || exit 1
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

export XAUTHORITY="$dir/Xauthority"
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
xauth -q -f "$XAUTHORITY" add ":0" . "$cookie" 2>/dev/null || exit 1

mkfifo "$dir/display"
Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 1280x800x24 -nolisten tcp \
  3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
exec 4<"$dir/display"
if ! read -r -t 60 number <&4 || [ -z "$number" ]; then
  echo "with_xvfb: Xvfb gave no display" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
exec 4<&-
# The cookie again under the display the server chose, which is the entry clients look up.
xauth -q -f "$XAUTHORITY" add ":$number" . "$cookie" || exit 1
export DISPLAY=":$number"

"$@" &
child=$!
trap 'kill -TERM "$child" 2>/dev/null; wait "$child"; exit 143' TERM
trap 'kill -INT "$child" 2>/dev/null; wait "$child"; exit 130' INT
wait "$child"
