#!/usr/bin/env bash
# Checks that every C and C++ file git tracks is formatted as .clang-format
# says, and names each one that is not. Fix them with
#   git ls-files -- '*.cpp' '*.h' '*.c' | xargs clang-format -i
#
#   scripts/check-format.sh [source-root]     (default: this checkout)
set -euo pipefail
top=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$top"

if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is not installed (apt-get install clang-format)" >&2
  exit 1
fi
# Other versions format some constructs differently; the tree is kept in 14's form.
version=$(clang-format --version)
if [[ ! $version =~ version\ 14\. ]]; then
  echo "check-format: $version is not clang-format 14, the version the tree is formatted with" >&2
  exit 1
fi

unformatted=()
while IFS= read -r -d '' file; do
  clang-format --dry-run --Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
done < <(git ls-files -z -- '*.cpp' '*.h' '*.c')

if [ ${#unformatted[@]} -gt 0 ]; then
  printf '%s: not formatted as .clang-format says\n' "${unformatted[@]}"
  echo "check-format: ${#unformatted[@]} file(s) to format"
  exit 1
fi
echo "check-format: every C and C++ file is formatted as .clang-format says"
