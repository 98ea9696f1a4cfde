#!/usr/bin/env bash
# The README's Quick start, followed as written by a new user on a fresh HOME, on a machine
# without network: a private network namespace (`unshare -n`, as root) whose only interface is
# loopback. The programs are built already; run.sh checks what running needs (offline), starts
# zorv-desktop and prints its endpoint, then the zorv commands of the second terminal run.
# Usage: quickstart_offline.sh <repository root>
set -euo pipefail
root="$(cd "$1" && pwd)"
# shellcheck source=offline_lib.sh
source "$root/tests/quickstart/offline_lib.sh"
enter_private_network ZORV_QUICKSTART_IN_NS "$0" "$@"

work="$(mktemp -d -t zorv-quickstart.XXXXXX)"
run_pid=""
cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -INT -- "-$run_pid" 2>/dev/null || true
    sleep 5
    kill -KILL -- "-$run_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "quickstart: $*" >&2
  echo "---- run.sh printed:" >&2
  cat "$work/run.out" >&2 || true
  exit 1
}

export HOME="$work/user"
mkdir -p "$HOME"
# NO_COLOR unset, as a user has it: the log's lines must still be plain for run.sh's filter.
unset ZORV_HOME DISPLAY WAYLAND_DISPLAY XDG_STATE_HOME XDG_CONFIG_HOME NO_COLOR
export PATH="$HOME/.local/bin:$PATH"

# Terminal 1: `scripts/run.sh`, here without the build (done before the test), in a process
# group of its own as a terminal gives it, so that Ctrl-C is a SIGINT to that group.
start_run() {
  set -m
  (cd "$root" && exec scripts/run.sh --no-build) >"$work/run.out" 2>&1 &
  run_pid=$!
  set +m
  wait_for_endpoint "$work/run.out" ""
}
# Ctrl-C in terminal 1: the program stops in order and run.sh ends with it.
stop_run() {
  kill -INT -- "-$run_pid"
  local status=0
  wait "$run_pid" || status=$?
  run_pid=""
  [ "$status" -eq 0 ] || fail "run.sh ended with $status"
}
start_run

endpoint="$(sed -n 's/^zorv: MCP endpoint: *//p' "$work/run.out")"
[ "$endpoint" = "https://127.0.0.1:2026/mcp" ] || fail "endpoint '$endpoint'"
grep -q "^zorv: home directory: $HOME/.zorv\$" "$work/run.out" || fail "no home line"
grep -q 'stop it with Ctrl-C' "$work/run.out" || fail "it does not say how to stop it"
# The terminal gets Zorv's own lines only: the web engine's messages stay in the log.
if grep -v -E '^zorv: |^[0-9T:.-]+Z +(warning|error|critical) ' "$work/run.out"; then
  fail "lines other than Zorv's reached the terminal"
fi
# Without a display there is no tray: the program's warning reaches the terminal, in plain text.
for _ in $(seq 1 50); do grep -q 'System tray is unavailable' "$work/run.out" && break; sleep 0.1; done
grep -q -E '^[0-9T:.-]+Z warning zorv_desktop: System tray is unavailable' "$work/run.out" ||
  fail "the tray warning did not reach the terminal"
log="$(sed -n 's/^zorv: log: *//p' "$work/run.out")"
[ -s "$log" ] || fail "no log at '$log'"

# The endpoint answers as printed, without any name lookup, with the home's CA and token.
token="$(cat "$HOME/.zorv/auth_token")"
code="$(curl -sS -o "$work/init.json" -w '%{http_code}' --max-time 20 \
  --cacert "$HOME/.zorv/certs/zorv-local-ca.pem" \
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -H 'Accept: application/json, text/event-stream' \
  --data '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"quickstart","version":"1"}}}' \
  "$endpoint")" || fail "curl failed"
[ "$code" = 200 ] || fail "initialize answered $code: $(cat "$work/init.json")"
grep -q '"zorv-mcp"' "$work/init.json" || fail "no server information: $(cat "$work/init.json")"

# Terminal 2, step 2 as written (from the repository root).
(cd "$root" && mkdir -p ~/.local/bin && ln -sf "$PWD/build/default/apps/desktop/zorv" ~/.local/bin/zorv)
# Step 3: the desktop made the home; init says so.
init="$(zorv init)" || fail "zorv init failed"
[ "$init" = "Home $HOME/.zorv already exists; nothing in it was replaced" ] || fail "init said '$init'"
# Steps 4 and 5.
zorv wire-harnesses --target claude-code >"$work/wire.json" || fail "wire-harnesses failed"
grep -q '"target": "claude-code"' "$work/wire.json" || fail "wire report: $(cat "$work/wire.json")"
# A user types this seconds after the start, the window perhaps still loading its page: the
# doctor waits for a desktop it finds starting, so its first answer counts.
zorv doctor >"$work/doctor.txt" 2>&1 || { cat "$work/doctor.txt" >&2; fail "doctor failed"; }
if grep -E 'not running|is closed' "$work/doctor.txt"; then fail "doctor called the desktop down"; fi
# Claude Code's hook, as Claude Code runs it, lets the agent work.
hook="$(sed -n 's/.*"command": "\(.*claude_pretool.sh\\"\)".*/\1/p' "$HOME/.claude/settings.json" | sed 's/\\\(["\\]\)/\1/g')"
[ -n "$hook" ] || fail "no hook in settings.json"
sh -c "$hook" || fail "the pre-tool hook blocked a healthy home"

# The home and everything in it are the owner's only.
others="$(find "$HOME/.zorv" -perm /077 -print)"
[ -z "$others" ] || fail "readable by others: $others"

# `scripts/run.sh` again in a third terminal while the first runs: it says so, and the running
# desktop's log stays whole.
log_before="$(stat -c %s "$log")"
second=0
(cd "$root" && timeout 60 scripts/run.sh --no-build) >"$work/second.out" 2>&1 || second=$?
[ "$second" -eq 101 ] || fail "the second start ended with $second: $(cat "$work/second.out")"
grep -q '^Zorv is already running on this home (pid [0-9]*)$' "$work/second.out" ||
  fail "the second start said: $(cat "$work/second.out")"
[ "$(stat -c %s "$log")" -ge "$log_before" ] || fail "the second start shrank the running log"
grep -q 'MCP endpoint ' "$log" || fail "the running desktop's endpoint line left its log"

stop_run
grep -q 'Zorv desktop stopped' "$log" || fail "no orderly stop in the log"

# Settings files damaged while it was stopped: the next start names each on the terminal (once),
# keeps them aside and runs on; the log keeps the first run before this one.
printf '{"bind_ip": ' >"$HOME/.zorv/network.json"
printf 'not json' >"$HOME/.zorv/models.json"
start_run
for name in network.json models.json; do
  pattern="^zorv: $HOME/.zorv/$name could not be read .*it was kept as $HOME/.zorv/$name.bad-"
  for _ in $(seq 1 50); do grep -q "$pattern" "$work/run.out" && break; sleep 0.1; done
  [ "$(grep -c "$HOME/.zorv/$name could not be read" "$work/run.out")" -eq 1 ] ||
    fail "the terminal did not name the damaged $name once"
done
[ "$(grep -c 'Zorv desktop stopped' "$log")" -eq 1 ] || fail "the log lost the first run"
stop_run
echo "quickstart: passed"
