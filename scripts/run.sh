#!/usr/bin/env bash
# Starts Zorv on this machine: installs what running needs when something is missing (only then
# does it reach the network), builds, and runs zorv-desktop in the foreground until Ctrl-C.
#
#   scripts/run.sh [--no-build] [zorv-desktop options]
#
# --no-build starts the programs already built in build/default without running the build (it
# refuses when they are not there); what running needs is still checked, offline. The home is $ZORV_HOME, else ~/.zorv; zorv-desktop creates
# it owner-only (0700) when it is missing, as `zorv init` does.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build=1
args=()
for a in "$@"; do
  if [ "$a" = "--no-build" ]; then build=0; else args+=("$a"); fi
done

bin="$root/build/default/apps/desktop/zorv-desktop"
# Quiet and offline when everything is installed already.
scripts/bootstrap.sh --run
if [ "$build" -eq 1 ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$(nproc)"
fi
if [ ! -x "$bin" ]; then
  echo "zorv: the desktop program is not built ($bin); run scripts/run.sh without --no-build." >&2
  exit 1
fi

home="${ZORV_HOME:-$HOME/.zorv}"
# Without a display the program picks Qt's offscreen platform itself; it then lives in the
# tray only.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  case " ${args[*]:-} " in *" --hidden-tray "*) ;; *) args+=("--hidden-tray") ;; esac
fi

# Everything the program and its web engine print goes to the log (the engine's graphics
# messages included); the terminal gets the endpoint, warnings and errors.
umask 077
log_dir="${XDG_STATE_HOME:-$HOME/.local/state}/zorv"
mkdir -p "$log_dir"
log="$log_dir/zorv-desktop.log"
: >"$log"
"$bin" "${args[@]}" >>"$log" 2>&1 &
pid=$!
# Ctrl-C and SIGTERM reach the program, which stops in order; this script waits for it.
trap 'kill -INT "$pid" 2>/dev/null || true' INT TERM
# Warnings and errors of the program's log (a damaged settings file included) and its fatal
# start-up messages, as they come.
tail --pid="$pid" -n +1 -F "$log" 2>/dev/null |
  grep --line-buffered -E '^[0-9T:.-]+Z +(warning|error|critical) |^Zorv |^Failed ' &
shown=$!

line=""
for _ in $(seq 1 600); do
  line="$(grep -m 1 -o 'MCP endpoint .*' "$log" 2>/dev/null || true)"
  [ -n "$line" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if [ -n "$line" ]; then
  url="${line#MCP endpoint }"
  url="${url%% *}"
  token="${line#*bearer token in }"
  token="${token%%;*}"
  echo "zorv: home directory: $home"
  echo "zorv: MCP endpoint:   $url"
  echo "zorv: bearer token:   $token (send it as 'Authorization: Bearer <token>')"
  echo "zorv: log:            $log"
  echo "zorv: zorv-desktop runs in the foreground; stop it with Ctrl-C (or the tray's Quit)."
  echo "zorv: use another terminal for the zorv commands meanwhile."
fi
status=0
wait "$pid" || status=$?
# A Ctrl-C reaches the program and interrupts the first wait (status 128+n); the second wait
# gives the program's own exit status, after its orderly stop.
if [ "$status" -gt 128 ]; then
  status=0
  wait "$pid" || status=$?
fi
# The filter ends with the program (tail follows it by its pid).
wait "$shown" 2>/dev/null || true
exit "$status"
