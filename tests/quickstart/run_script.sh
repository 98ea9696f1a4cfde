#!/usr/bin/env bash
# scripts/run.sh as a user meets it, on a fresh HOME in a private network namespace (`unshare
# -n`, as root) after the build: the program's options answered on the terminal, a stop asked
# of the script's own pid reaching the program (also when the script was started in the
# background with SIGINT ignored), and a log of its own for each home.
# Also: a Ctrl-C at several moments of the start ends run.sh only once the program it started
# has ended, with its status; on a fresh clone the options are answered before any set-up.
# Usage: run_script.sh <repository root>
set -euo pipefail
root="$(cd "$1" && pwd)"
# shellcheck source=offline_lib.sh
source "$root/tests/quickstart/offline_lib.sh"
enter_private_network ZORV_RUN_SCRIPT_IN_NS "$0" "$@"

work="$(mktemp -d -t zorv-run-script.XXXXXX)"
run_pid=""
cleanup() {
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM "$run_pid" 2>/dev/null || true
    sleep 5
    pkill -KILL -P "$run_pid" 2>/dev/null || true
    kill -KILL "$run_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "run_script: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [ -f "$f" ] && { echo "---- $f:" >&2; cat "$f" >&2; }
  done
  exit 1
}

export HOME="$work/user"
mkdir -p "$HOME"
unset ZORV_HOME DISPLAY WAYLAND_DISPLAY XDG_STATE_HOME XDG_CONFIG_HOME NO_COLOR

# --- The build run.sh asks for holds the programs and what they load, nothing of the tests.
targets="$(sed -n 's/.*cmake --build --preset default --target \([a-z -]*\) -j.*/\1/p' "$root/scripts/run.sh")"
[ "$targets" = "zorv-desktop zorv" ] || fail "run.sh builds '$targets'"
# shellcheck disable=SC2086
inputs="$(ninja -C "$root/build/default" -t inputs $targets)" || fail "ninja cannot list the inputs"
[ -n "$inputs" ] || fail "no inputs for $targets"
# Looked at inside the checkout: the folder it lies in may have any name.
inputs="${inputs//$root\//}"
if grep -E '(^|/)tests/|-tests' <<<"$inputs"; then fail "run.sh's build compiles test code"; fi

# --- Options: what the program says reaches the terminal, and no home is made for it.
while IFS='|' read -r option code stream pattern; do
  status=0
  (cd "$root" && timeout 60 scripts/run.sh --no-build "$option") >"$work/opt.out" 2>"$work/opt.err" ||
    status=$?
  [ "$status" -eq "$code" ] || fail "run.sh --no-build $option ended with $status, not $code"
  grep -q -E "$pattern" "$work/opt.$stream" || fail "run.sh --no-build $option: no '$pattern' on $stream"
  [ ! -e "$HOME/.zorv" ] || fail "run.sh --no-build $option made a home"
done <<'EOF'
--help|0|out|^Usage: zorv-desktop
--help|0|out|^Usage: scripts/run.sh \[--no-build\]
--version|0|out|^zorv-desktop [0-9]
--bogus|2|err|^zorv-desktop: unknown option '--bogus'
EOF

# --- On a fresh clone (a copy of the scripts, nothing installed, nothing built) the options are
# answered at once, as the built program answers them, before any set-up or build.
clone="$work/clone"
mkdir -p "$clone/scripts"
cp "$root/scripts/run.sh" "$root/scripts/bootstrap.sh" "$clone/scripts/"
cp "$root/CMakeLists.txt" "$clone/"
desktop_bin="$root/build/default/apps/desktop/zorv-desktop"
while IFS='|' read -r option code stream; do
  status=0
  (cd "$clone" && timeout 20 scripts/run.sh "$option") >"$work/fresh.out" 2>"$work/fresh.err" ||
    status=$?
  [ "$status" -eq "$code" ] || fail "fresh clone: run.sh $option ended with $status, not $code"
  if [ "$option" = --help ]; then
    grep -q -E '^  --hidden-tray ' "$work/fresh.out" || fail "fresh clone: --help lists no program option"
  else
    "$desktop_bin" "$option" >"$work/built.out" 2>"$work/built.err" || true
    cmp -s "$work/fresh.$stream" "$work/built.$stream" ||
      fail "fresh clone: run.sh $option does not answer as the built program"
  fi
  [ ! -e "$clone/third_party" ] && [ ! -e "$clone/build" ] ||
    fail "fresh clone: run.sh $option set up or built"
  [ ! -e "$HOME/.zorv" ] || fail "fresh clone: run.sh $option made a home"
done <<'EOF'
--help|0|out
--version|0|out
--bogus|2|err
stray|2|err
EOF

# --- Stops sent to the script's own pid, each on a home of its own.
# Starts run.sh on home $1 with the shell command prefix $2 (a background start of a script
# ignores SIGINT, as `trap "" INT` makes it here), waits for its endpoint lines.
start_run() {
  local home="$1" prefix="$2" name="$3"
  set -m
  ZORV_HOME="$home" bash -c "$prefix cd '$root' && exec scripts/run.sh --no-build" \
    >"$work/$name.out" 2>&1 &
  run_pid=$!
  set +m
  wait_for_endpoint "$work/$name.out" "$name: "
}

while IFS='|' read -r name prefix signal; do
  home="$work/home-$name"
  start_run "$home" "$prefix" "$name"
  desktop="$(tr -dc 0-9 <"$home/.zorv-desktop.zorv-lock")"
  [ -n "$desktop" ] && kill -0 "$desktop" || fail "$name: no running desktop in the home's lock"
  kill "-$signal" "$run_pid"
  status=0
  for _ in $(seq 1 600); do
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$run_pid" 2>/dev/null && fail "$name: run.sh still runs 60 s after SIG$signal"
  wait "$run_pid" || status=$?
  run_pid=""
  [ "$status" -eq 0 ] || fail "$name: run.sh ended with $status after SIG$signal"
  ! kill -0 "$desktop" 2>/dev/null || fail "$name: zorv-desktop ($desktop) outlived run.sh"
  log="$(sed -n 's/^zorv: log: *//p' "$work/$name.out")"
  grep -q 'Zorv desktop stopped' "$log" || fail "$name: no orderly stop in $log"
  [ "$(tail -n 1 "$work/$name.out")" = "zorv: zorv-desktop stopped." ] ||
    fail "$name: run.sh did not end with its stop line"
  echo "$log" >>"$work/logs"
done <<'EOF'
term-with-sigint-ignored|trap "" INT;|TERM
int|:;|INT
EOF

# --- A Ctrl-C as a terminal sends it (to run.sh's whole process group) before the program
# starts and at several moments after it appears, once or twice (`<delay>+<second>`): run.sh
# ends only once the program has, which always stops in order (status 0), and says so in one
# last line; nothing of its filter's plumbing reaches the terminal.
round=0
for moment in before 0 0 0 0.05 0.1 0.2 0.3 1 0+0 0+0.05 0.3+0.1 1+0.2; do
  round=$((round + 1))
  delay="${moment%%+*}"
  second=""
  [ "$moment" = "$delay" ] || second="${moment#*+}"
  name="ctrl-c-$round-$moment"
  home="$work/home-$name"
  # In a session of its own with Ctrl-C's signal not ignored, as a terminal's foreground job
  # (a background start would ignore it, and a test runner has no job control).
  ZORV_HOME="$home" python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])' bash -c "cd '$root' && exec scripts/run.sh --no-build" \
    >"$work/$name.out" 2>&1 &
  run_pid=$!
  for _ in $(seq 1 500); do
    [ "$(ps -o pgid= -p "$run_pid" | tr -d ' ')" = "$run_pid" ] && break
    sleep 0.01
  done
  desktop=""
  if [ "$delay" != before ]; then
    for _ in $(seq 1 600); do
      desktop="$(pgrep -P "$run_pid" -x zorv-desktop || true)"
      [ -n "$desktop" ] && break
      kill -0 "$run_pid" 2>/dev/null || fail "$name: run.sh ended before zorv-desktop started"
      sleep 0.01
    done
    [ -n "$desktop" ] || fail "$name: no zorv-desktop within 6 s"
    sleep "$delay"
  fi
  kill -INT -- "-$run_pid"
  if [ -n "$second" ]; then
    sleep "$second"
    kill -INT -- "-$run_pid" 2>/dev/null || true
  fi
  for _ in $(seq 1 6000); do
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.01
  done
  kill -0 "$run_pid" 2>/dev/null && fail "$name: run.sh still runs 60 s after Ctrl-C"
  # Looked at the moment run.sh is gone: the program must be gone already (a zombie is gone).
  if [ -n "$desktop" ] && kill -0 "$desktop" 2>/dev/null &&
    [ "$(ps -o stat= -p "$desktop" | cut -c1)" != Z ]; then
    fail "$name: run.sh ended while zorv-desktop ($desktop) still ran"
  fi
  status=0
  wait "$run_pid" || status=$?
  run_pid=""
  lock_pid=""
  [ -f "$home/.zorv-desktop.zorv-lock" ] && lock_pid="$(tr -dc 0-9 <"$home/.zorv-desktop.zorv-lock")"
  if [ -n "$lock_pid" ] && kill -0 "$lock_pid" 2>/dev/null; then
    fail "$name: a zorv-desktop ($lock_pid) outlived run.sh"
  fi
  log=""
  for l in "$HOME"/.local/state/zorv/zorv-desktop-*.log; do
    grep -q "zorv-desktop on $home\$" "$l" 2>/dev/null && log="$l"
  done
  if [ -z "$log" ]; then
    # Stopped before the program was started: run.sh ends as the signal ended it.
    [ "$delay" = before ] || fail "$name: no log of the program's start"
    [ "$status" -eq 130 ] || fail "$name: run.sh ended with $status before the program started"
    continue
  fi
  grep -q 'Zorv desktop stopped' "$log" || fail "$name: no orderly stop in $log (status $status)"
  [ "$status" -eq 0 ] || fail "$name: the program stopped in order, run.sh ended with $status"
  [ "$(tail -n 1 "$work/$name.out")" = "zorv: zorv-desktop stopped." ] ||
    fail "$name: run.sh did not end with its stop line"
  [ "$(grep -c '^zorv: zorv-desktop stopped\.$' "$work/$name.out")" -eq 1 ] ||
    fail "$name: the stop line is not there once"
  if grep -E 'Broken pipe|write error|Terminated|Interrupt' "$work/$name.out"; then
    fail "$name: the filter's plumbing reached the terminal"
  fi
done

# Each home has a log of its own, and the second start left the first one's whole.
[ "$(sort -u "$work/logs" | wc -l)" -eq 2 ] || fail "two homes shared a log: $(cat "$work/logs")"
first_log="$(head -n 1 "$work/logs")"
grep -q "zorv-desktop on $work/home-term-with-sigint-ignored\$" "$first_log" ||
  fail "the first home's log lost its start"
grep -q 'MCP endpoint ' "$first_log" || fail "the first home's log lost its endpoint line"
! grep -q "home-int" "$first_log" || fail "the second home wrote into the first home's log"
echo "run_script: passed"
