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
  echo "zorv: the desktop program is not built yet; the libraries and their tests are." >&2
  echo "zorv: run scripts/test.sh to check them." >&2
  exit 1
fi
exec "$bin" "$@"
