#!/usr/bin/env bash
# Checks the C++ files changed since a base commit against .clang-format. The base is the
# argument, else the previous commit (HEAD~1), so a clean CI checkout checks the files of the
# last commit and a working tree also has its uncommitted and untracked files checked. With no
# previous commit every file of HEAD is checked.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if ! command -v clang-format >/dev/null 2>&1; then
  echo "check_format: clang-format is missing (scripts/bootstrap.sh installs it)" >&2
  exit 1
fi

base="${1:-HEAD~1}"
files=()
if git rev-parse --verify --quiet "$base^{commit}" >/dev/null; then
  # Against the working tree: the commits since the base plus anything not committed yet.
  mapfile -t files < <(git diff --name-only --diff-filter=d "$base" --)
elif git rev-parse --verify --quiet HEAD >/dev/null; then
  mapfile -t files < <(git ls-tree -r --name-only HEAD)
fi
mapfile -t -O "${#files[@]}" files < <(git ls-files --others --exclude-standard)

cxx=()
for f in "${files[@]}"; do
  case "$f" in
    third_party/*) continue ;;
    *.cpp | *.hpp | *.h | *.cc | *.hh | *.cxx | *.ipp) [ -f "$f" ] && cxx+=("$f") ;;
  esac
done

if [ "${#cxx[@]}" -eq 0 ]; then
  echo "check_format: no changed C++ files since $base"
  exit 0
fi
if ! clang-format --dry-run --Werror "${cxx[@]}"; then
  echo "check_format: run clang-format -i on the files above" >&2
  exit 1
fi
echo "check_format: ${#cxx[@]} changed C++ file(s) follow .clang-format"
