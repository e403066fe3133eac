#!/usr/bin/env bash
# The long mode of the fault and soak tests (tests/soak): 200 start/close
# cycles of the shell (TALLYVOX_SOAK_CYCLES overrides), the fault cases, and,
# with --lsan, the leak-checked cycle of a sanitizer build (scripts/lsan-cycle.sh).
# Uses the build in $BUILD_DIR (default build/), building only what it needs;
# runs under Xvfb when no DISPLAY is set.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
lsan=0
for arg in "$@"; do
  case $arg in
    --lsan) lsan=1 ;;
    *) echo "usage: $0 [--lsan]" >&2; exit 2 ;;
  esac
done

[ -f "$build/CMakeCache.txt" ] || cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(soak_lifecycle_tests)
grep -q 'soak_update_tests' "$build/tests/soak/CTestTestfile.cmake" 2>/dev/null && targets+=(soak_update_tests)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"

export TALLYVOX_SOAK_CYCLES=${TALLYVOX_SOAK_CYCLES:-200}
run=(ctest --test-dir "$build" --output-on-failure --verbose -L '^soak$' -j2)
status=0
"$top/scripts/with-display.sh" "${run[@]}" || status=1
if [ "$lsan" = 1 ]; then
  "$top/scripts/lsan-cycle.sh" || status=1
fi
exit "$status"
