#!/usr/bin/env bash
# Installs what is missing, builds the three trees (normal, address-sanitised and
# thread-sanitised) and runs every test.
#
# A test that fails is run once more on its own: one that then passes failed only under the
# load of the whole suite, which is a fault of its own, so every such test is named again at the
# very end as a warning. Either way the failures, with the end of their output, are repeated
# after the last tree, so the end of a long log says what went wrong and where.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Answered at once: the run itself takes hours.
for a in "$@"; do
  case "$a" in
    -h | --help)
      echo "Usage: scripts/test.sh"
      echo "Installs what is missing, builds the default, asan and tsan trees and runs every test;"
      echo "a failed test is run once more on its own, and the failures are repeated at the end."
      echo "  -h, --help  Print this help"
      echo "  --version   Print the version"
      exit 0
      ;;
    --version)
      echo "zorv $(sed -n 's/^project(zorv VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
      exit 0
      ;;
    *)
      printf "test.sh: unknown argument '%s'\nRun \`scripts/test.sh --help\` for usage.\n" "$a" >&2
      exit 2
      ;;
  esac
done

scripts/bootstrap.sh

jobs="$(nproc)"
status=0
recap="$(mktemp)"
second_try="$(mktemp)"
trap 'rm -f "$recap" "$second_try"' EXIT

# The output ctest logged for one test of a run, its last 60 lines.
test_output() {
  local log="$1" name="$2"
  awk -v name="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Testing: " && substr($0, index($0, "Testing: ") + 9) == name { on = 1 }
    on { print }
    on && index($0, "\"" name "\" end time:") == 1 { on = 0 }
  ' "$log" | tail -n 60
}

run_tests() {
  local preset="$1"
  shift
  local temp="build/$preset/Testing/Temporary"
  if env "$@" ctest --preset "$preset" -j "$jobs" --timeout 600; then
    return 0
  fi
  local failed=()
  if [ -f "$temp/LastTestsFailed.log" ]; then
    mapfile -t failed < <(cut -d: -f2- "$temp/LastTestsFailed.log")
  fi
  cp "$temp/LastTest.log" "$temp/FirstRun.log" 2>/dev/null || true
  {
    echo "== $preset: ${#failed[@]} test(s) failed in the full run"
    for name in "${failed[@]}"; do
      echo "-- $preset: $name"
      test_output "$temp/FirstRun.log" "$name"
    done
  } >>"$recap"
  if [ "${#failed[@]}" -eq 0 ]; then
    echo "== $preset: ctest failed before running the tests" >>"$recap"
    status=1
    return 0
  fi
  echo "test.sh: running the ${#failed[@]} failed test(s) of $preset again on their own"
  local again=()
  if env "$@" ctest --preset "$preset" --rerun-failed --timeout 600; then
    echo "== $preset: each passed when run again on its own" >>"$recap"
  else
    echo "== $preset: failed again on its own:" >>"$recap"
    cut -d: -f2- "$temp/LastTestsFailed.log" | sed 's/^/   /' >>"$recap"
    mapfile -t again < <(cut -d: -f2- "$temp/LastTestsFailed.log")
    status=1
  fi
  # The ones that passed on their second try.
  local name other late
  for name in "${failed[@]}"; do
    late=1
    for other in "${again[@]}"; do [ "$other" = "$name" ] && late=0; done
    [ "$late" -eq 1 ] && echo "$preset: $name" >>"$second_try"
  done
  return 0
}

# The default tree also builds the benchmarks (none of them runs as a test), so a change that
# breaks one is caught here rather than at the next measurement; the release preset is only
# for running them.
cmake --preset default -DZORV_BUILD_BENCH=ON >/dev/null
cmake --build --preset default -j "$jobs"
run_tests default

cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
run_tests asan ASAN_OPTIONS=detect_leaks=1

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
run_tests tsan

if [ -s "$recap" ]; then
  echo
  echo "==== failures of this run ===="
  cat "$recap"
fi
if [ -s "$second_try" ]; then
  echo
  echo "test.sh: warning: these tests failed in the full run and passed only on their second try;"
  echo "test.sh: warning: a test that needs a second try is failing, and they are to be fixed:"
  sed 's/^/test.sh: warning:   /' "$second_try"
fi
exit "$status"
