#!/usr/bin/env bash
# A first run without network: scripts/bootstrap.sh --run in a copy of the repository's scripts
# that has no third_party yet, in a private network namespace (`unshare -n`, as root). It must
# end with an error that says what it was fetching, from where, why it failed, and that the first
# run needs the package registries.
# Usage: bootstrap_offline.sh <repository root>
set -euo pipefail
root="$(cd "$1" && pwd)"
if [ "${ZORV_BOOTSTRAP_IN_NS:-}" != 1 ]; then
  exec unshare -n env ZORV_BOOTSTRAP_IN_NS=1 bash "$0" "$@"
fi

work="$(mktemp -d -t zorv-bootstrap.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() {
  echo "bootstrap_offline: $*" >&2
  echo "---- stdout:" >&2
  cat "$work/out" >&2 || true
  echo "---- stderr:" >&2
  cat "$work/err" >&2 || true
  exit 1
}
mkdir -p "$work/repo/scripts" "$work/user"
cp "$root/scripts/bootstrap.sh" "$work/repo/scripts/"

# A user's npm with its defaults: the script's own cap on npm's retries keeps the failure near.
status=0
HOME="$work/user" npm_config_cache="$work/npm-cache" \
  timeout 120 bash "$work/repo/scripts/bootstrap.sh" --run >"$work/out" 2>"$work/err" ||
  status=$?
[ "$status" -eq 1 ] || fail "bootstrap ended with $status, not 1"
grep -q 'bootstrap: the first run needs the package registries' "$work/err" ||
  fail "it does not say that the first run needs the package registries"
# The Debian packages of a run are installed on a test machine: the first download is npm's.
registry="$(HOME="$work/user" npm config get registry)"
grep -q "^bootstrap: fetching better-sqlite3@13.2.0 from $registry\$" "$work/out" ||
  fail "it does not say what it fetches from where"
grep -q "^bootstrap: could not fetch better-sqlite3@13.2.0 from $registry (npm pack ended with [1-9][0-9]*):\$" \
  "$work/err" || fail "it does not say which fetch failed"
# npm's own reason, kept.
grep -q -i -E '^  npm (ERR|error)' "$work/err" || fail "npm's reason was not shown"
[ ! -e "$work/repo/third_party/sqlite/.stamp" ] || fail "a failed fetch left a stamp"
echo "bootstrap_offline: passed"
