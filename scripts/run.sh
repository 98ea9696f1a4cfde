#!/usr/bin/env bash
# Starts Zorv on this machine: installs what running needs when something is missing (only then
# does it reach the network), builds the two programs, and runs zorv-desktop in the foreground
# until Ctrl-C or SIGTERM.
#
#   scripts/run.sh [--no-build] [zorv-desktop options]
#
# --no-build starts the programs already built in build/default without running the build (it
# refuses when they are not there); what running needs is still checked, offline. The home is
# $ZORV_HOME, else ~/.zorv; zorv-desktop creates it owner-only (0700) when it is missing, as
# `zorv init` does.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# A relative ZORV_HOME names a folder of the one run.sh was started in, not of the repository
# it moves to.
if [ -n "${ZORV_HOME:-}" ] && [ -n "${ZORV_HOME//[[:space:]]/}" ]; then
  case "$ZORV_HOME" in
    /* | "~" | "~/"*) ;;
    *) ZORV_HOME="$PWD/$ZORV_HOME" ;;
  esac
  export ZORV_HOME
fi
cd "$root"

build=1
# --help, --version and a mistaken argument are answered at once, before any set-up or build,
# as zorv-desktop reads its command line: the first of them decides.
answer=""
wrong=""
args=()
engine_args=0
for a in "$@"; do
  if [ "$engine_args" -eq 1 ]; then
    args+=("$a")
    continue
  fi
  case "$a" in
    --no-build) build=0 ;;
    --webEngineArgs) engine_args=1; args+=("$a") ;;
    --hidden-tray) args+=("$a") ;;
    -h | --help) [ -n "$answer" ] || answer=help; args+=("$a") ;;
    --version) [ -n "$answer" ] || answer=version; args+=("$a") ;;
    *)
      [ -n "$answer" ] || { answer=refuse; wrong="$a"; }
      args+=("$a")
      ;;
  esac
done

bin="$root/build/default/apps/desktop/zorv-desktop"
if [ -n "$answer" ]; then
  if [ "$answer" = help ]; then
    echo "Usage: scripts/run.sh [--no-build] [zorv-desktop options]"
    echo "  --no-build  Start the programs already built in build/default"
    echo
  fi
  # A built program answers in its own words.
  [ -x "$bin" ] && exec "$bin" "${args[@]}"
  case "$answer" in
    help)
      echo "zorv-desktop options (scripts/run.sh builds it at its first start):"
      echo "  --hidden-tray    Start with the window hidden (tray only)"
      echo "  --webEngineArgs  Pass the arguments after it to the web engine"
      echo "  -h, --help       Print this help"
      echo "  --version        Print the version"
      ;;
    version) echo "zorv-desktop $(sed -n 's/^project(zorv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)" ;;
    refuse)
      kind=argument
      case "$wrong" in -*) kind=option ;; esac
      printf "zorv-desktop: unknown %s '%s'\nRun \`zorv-desktop --help\` for usage.\n" "$kind" "$wrong" >&2
      exit 2
      ;;
  esac
  exit 0
fi

# A Ctrl-C during set-up stops it: said as such, exit 130, and the next start goes on from there
# (what was installed or built stays).
trap 'echo "zorv: stopped during set-up (Ctrl-C); the next scripts/run.sh goes on from there" >&2; exit 130' INT
# Quiet and offline when everything is installed already.
status=0
scripts/bootstrap.sh --run || status=$?
[ "$status" -eq 0 ] || exit "$status"
if [ "$build" -eq 1 ]; then
  # Only the two programs and what they load; scripts/test.sh builds the tests. The compiler's
  # output goes to a file: the terminal gets one line that counts the steps.
  mkdir -p build/default
  # Each start appends its build to the log, so the first build's output stays; a log past
  # 8 MiB becomes <log>.1 first.
  build_log="$root/build/default/run-build.log"
  if [ -f "$build_log" ] && [ "$(stat -c %s "$build_log")" -gt $((8 * 1024 * 1024)) ]; then
    mv -f "$build_log" "$build_log.1"
  fi
  printf '==== %s scripts/run.sh: build\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" >>"$build_log"
  build_start="$(stat -c %s "$build_log")"
  # This start's part of the build log.
  this_build() { tail -c +"$((build_start + 1))" "$build_log"; }
  cmake --preset default >>"$build_log" 2>&1 || {
    this_build >&2
    echo "zorv: configuring the build failed (log: $build_log)" >&2
    exit 1
  }
  progress() {
    local line last=""
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$build_log"
      case "$line" in
        \[*/*\]*) last="${line%%]*}]" ;;
        *) continue ;;
      esac
      [ -t 1 ] && printf '\rzorv: building zorv-desktop and zorv %s' "$last"
    done
    [ -t 1 ] && printf '\r\033[K'
    return 0
  }
  [ -t 1 ] || echo "zorv: building zorv-desktop and zorv (log: $build_log)"
  built=0
  cmake --build --preset default --target zorv-desktop zorv -j "$(nproc)" 2>&1 | progress ||
    built=$?
  if [ "$built" -ne 0 ]; then
    this_build | grep -E -B2 -A12 'error:|FAILED:' | tail -n 60 >&2 || true
    echo "zorv: the build failed (log: $build_log)" >&2
    exit 1
  fi
fi
if [ ! -x "$bin" ]; then
  echo "zorv: the desktop program is not built ($bin); run scripts/run.sh without --no-build." >&2
  exit 1
fi

# The home as the program resolves it (a value of blanks only counts as unset), from this
# folder, where it starts.
home="${ZORV_HOME:-}"
[ -n "${home//[[:space:]]/}" ] || home="$HOME/.zorv"
home_abs="$(realpath -m -- "$home")"
# Without a display the program picks Qt's offscreen platform itself; it then lives in the
# tray only.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  case " ${args[*]:-} " in *" --hidden-tray "*) ;; *) args+=("--hidden-tray") ;; esac
fi

umask 077
log_dir="${XDG_STATE_HOME:-$HOME/.local/state}/zorv"
mkdir -p "$log_dir"
home_key="$(printf '%s' "$home_abs" | sha256sum | cut -c1-12)"
log="$log_dir/zorv-desktop-$home_key.log"
home_lock="$home_abs/.zorv-desktop.zorv-lock"
# Two starts at once on one home take turns here, from the look at the home's lock until the
# program started has taken it (or ended): the second then finds it running.
exec 9>>"$log.start"
flock -w 120 9 || true
# A zorv-desktop runs on this home already (it holds the home's lock): this start only hands
# over to it and ends, so it speaks on the terminal and leaves the running one's log alone.
if [ -f "$home_lock" ] && ! flock -n "$home_lock" true 2>/dev/null; then
  exec 9>&-
  exec "$bin" "${args[@]}"
fi

# Everything the program and its web engine print goes to the log of its home (the engine's
# graphics messages included); the terminal gets the endpoint, warnings and errors. Each start
# appends to it; one past 8 MiB becomes <log>.1 first.
if [ -f "$log" ] && [ "$(stat -c %s "$log")" -gt $((8 * 1024 * 1024)) ]; then
  mv -f "$log" "$log.1"
fi
touch "$log"
printf '==== %s scripts/run.sh: zorv-desktop on %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$home_abs" >>"$log"
start="$(stat -c %s "$log")"
# This start's part of the log.
since_start() { tail -c +"$((start + 1))" "$log" 2>/dev/null; }

pid=""
pending=""
# Ctrl-C and SIGTERM reach the program, which stops in order; this script waits for it and
# ends with its status. A signal that comes before the program has a pid goes to it once it
# has one. (A signal its parent made it ignore, as a shell does with SIGINT for a background
# start, cannot be caught here: SIGTERM still can.)
# A program that has only just been started may still ignore SIGINT, as this script's
# background start made it, until its first statement: the stop is sent again after 1 s and 3 s
# (a program that is stopping already takes no notice).
again=""
forward() {
  if [ -z "$pid" ]; then
    pending="$1"
    return 0
  fi
  kill "-$1" "$pid" 2>/dev/null
  [ -n "$again" ] && kill "$again" 2>/dev/null
  (sleep 1 && kill "-$1" "$pid" 2>/dev/null && sleep 2 && kill "-$1" "$pid" 2>/dev/null) &
  again=$!
  return 0
}
trap 'forward INT' INT
trap 'forward TERM' TERM
# From here on a command that a Ctrl-C interrupts (the terminal sends it to this script's
# commands too) must not end the script while the program still runs: every step below checks
# what it needs, and the script ends only after the program has.
set +e
"$bin" "${args[@]}" >>"$log" 2>&1 9>&- &
pid=$!
[ -n "$pending" ] && forward "$pending"
# The turn ends once the program holds the home's lock (it writes its pid there) or has ended.
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || break
  [ "$(tr -d '[:space:]' 2>/dev/null <"$home_lock")" = "$pid" ] && break
  sleep 0.1 || true
done
exec 9>&-

# Warnings and errors of this start's log (a damaged settings file included) and the program's
# own messages on stderr, from its start on and as they come. The log's levelled lines carry no
# colour (the program colours only a terminal).
# A warning the program also wrote on stderr is shown once.
messages='^[0-9T:.-]+Z +(warning|error|critical) |^zorv: |^zorv-desktop: |^Zorv |^Failed to '
show_messages() {
  local l msg
  declare -A said=()
  while IFS= read -r l; do
    case "$l" in
      "zorv: "*) said["${l#zorv: }"]=1 ;;
      [0-9]*)
        msg="${l#*Z }"
        msg="${msg#* }"
        msg="${msg#*: }"
        [ -n "${said[$msg]:-}" ] && continue
        ;;
    esac
    printf '%s\n' "$l"
  done
}
line=""
for _ in $(seq 1 3000); do
  line="$(since_start | grep -m 1 -o 'MCP endpoint .*' 2>/dev/null || true)"
  [ -n "$line" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1 || true
done

if [ -z "$line" ] && ! kill -0 "$pid" 2>/dev/null; then
  status=0
  # Quiet: bash's own line for a job a signal ended ("Killed") is not ours to print.
  wait "$pid" 2>/dev/null || status=$?
  [ -n "$again" ] && kill "$again" 2>/dev/null
  if [ "$(since_start | grep -c 'Zorv desktop stopped')" -gt 0 ]; then
    # Stopped in order while it started: what it warned about, then the stop line.
    since_start | grep -E "$messages" | show_messages
    echo "zorv: zorv-desktop stopped."
    exit "$status"
  fi
  # Ended before it served: its help, its version, or why it could not start, all of it.
  if [ "$status" -eq 0 ]; then since_start; else since_start >&2; fi
  exit "$status"
fi

if [ -n "$line" ]; then
  url="${line#MCP endpoint }"
  url="${url%% *}"
  token="${line#*bearer token in }"
  token="${token%%;*}"
  echo "zorv: home directory: $home"
  echo "zorv: MCP endpoint:   $url"
  echo "zorv: bearer token:   $token (send it as 'Authorization: Bearer <token>')"
  echo "zorv: log:            $log"
  echo "zorv: zorv-desktop runs in the foreground; stop it with Ctrl-C (or the tray's Quit, where the desktop shows a tray)."
  echo "zorv: use another terminal for the zorv commands meanwhile."
fi
# The filter takes no notice of Ctrl-C, which the terminal sends to it too (a second Ctrl-C
# must not end one part of it while another still writes): it ends with the program, whose
# pid tail follows, once it has shown everything.
(
  trap '' INT TERM
  tail --pid="$pid" -c +"$((start + 1))" -F "$log" 2>/dev/null |
    grep --line-buffered -E "$messages" 2>/dev/null |
    show_messages
) &
shown=$!

# A forwarded signal interrupts the wait (status 128+n) while the program still stops in order,
# and the program may end just after: once it has, a wait gives its own exit status.
# Quiet: bash's own line for a job a signal ended ("Killed") is not ours; the last line says it.
while kill -0 "$pid" 2>/dev/null; do
  wait "$pid" 2>/dev/null
done
wait "$pid" 2>/dev/null
status=$?
# The filter ends with the program (tail follows it by its pid); a Ctrl-C meanwhile interrupts
# only the wait.
while kill -0 "$shown" 2>/dev/null; do
  wait "$shown" 2>/dev/null
done
[ -n "$again" ] && kill "$again" 2>/dev/null
# One last line, after everything the program said.
if [ "$(since_start | grep -c 'Zorv desktop stopped')" -gt 0 ]; then
  echo "zorv: zorv-desktop stopped."
elif [ "$status" -gt 128 ] && signal="$(kill -l "$((status - 128))" 2>/dev/null)"; then
  echo "zorv: zorv-desktop was ended by SIG$signal (status $status; log: $log)." >&2
else
  echo "zorv: zorv-desktop ended with status $status (log: $log)." >&2
fi
exit "$status"
