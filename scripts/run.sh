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
# Without a display the program runs with Qt's offscreen platform and lives in the tray only.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
  case " ${args[*]:-} " in *" --hidden-tray "*) ;; *) args+=("--hidden-tray") ;; esac
fi

# The endpoint comes from network.json once the program has written it; before the first
# start the defaults apply.
endpoint="$(python3 - "$home/network.json" <<'PY' 2>/dev/null || true
import json, sys
try:
    with open(sys.argv[1]) as f:
        cfg = json.load(f)
    if isinstance(cfg, list):
        cfg = {"bind_ip": cfg[0], "port": cfg[1]}
    host = cfg["bind_ip"]
    if ":" in host:
        host = "[" + host + "]"
    print(f"https://{host}:{cfg['port']}/mcp")
except Exception:
    pass
PY
)"
echo "zorv: home directory: $home"
echo "zorv: MCP endpoint:   ${endpoint:-https://<this machine>:2026/mcp (written to $home/network.json at start)}"
echo "zorv: bearer token:   $home/auth_token (send it as 'Authorization: Bearer <token>')"
exec "$bin" "${args[@]}"
