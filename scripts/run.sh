#!/usr/bin/env bash
# Starts Zorv on this machine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

bin="$root/build/default/apps/desktop/zorv-desktop"
if [ ! -x "$bin" ]; then
  echo "zorv: the desktop program was not built; see the build output above." >&2
  exit 1
fi

home="${ZORV_HOME:-$HOME/.zorv}"
args=("$@")
# Without a display the program picks Qt's offscreen platform itself; it then lives in the
# tray only.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  case " ${args[*]:-} " in *" --hidden-tray "*) ;; *) args+=("--hidden-tray") ;; esac
fi

# The program reports the endpoint it actually serves once its HTTPS server listens; show it
# (and where the bearer token is) as soon as that line appears.
log="$(mktemp -t zorv-run.XXXXXX)"
trap 'rm -f "$log"' EXIT
"$bin" "${args[@]}" > >(tee "$log") 2>&1 &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null || true' INT TERM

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
  token="${line##*bearer token in }"
  token="${token%)}"
  echo "zorv: home directory: $home"
  echo "zorv: MCP endpoint:   $url"
  echo "zorv: bearer token:   $token (send it as 'Authorization: Bearer <token>')"
fi
status=0
wait "$pid" || status=$?
# A Ctrl-C reaches the program and interrupts the first wait; wait for its orderly exit.
if kill -0 "$pid" 2>/dev/null; then wait "$pid" || status=$?; fi
exit "$status"
