#!/usr/bin/env bash
# One whole start/close cycle of the shell built with AddressSanitizer, with
# LeakSanitizer's check at its exit (tests/soak, target tallyvox-lsan): fails
# on any leak that tests/soak/lsan.supp does not suppress. Builds only what it
# needs, in a build of its own ($LSAN_BUILD_DIR, default build-lsan), and runs
# under Xvfb when no DISPLAY is set.
#
# LSAN_BUILD_DIR may name an existing AddressSanitizer build (such as the
# address,undefined build of scripts/test-sanitizers.sh): its sanitizer setting
# is kept, so that what it has built already is reused, not rebuilt.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${LSAN_BUILD_DIR:-$top/build-lsan}
jobs=$(nproc)

sanitize=address
build_type=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ -f "$build/CMakeCache.txt" ]; then
  cached=$(sed -n 's/^TALLYVOX_SANITIZE:[A-Z]*=//p' "$build/CMakeCache.txt")
  case $cached in *address*) sanitize=$cached; build_type=() ;; esac
fi
cmake -S "$top" -B "$build" "${build_type[@]}" -DTALLYVOX_SANITIZE="$sanitize" \
  >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$jobs" --target tallyvox-lsan soak_lsan_tests >"$build.build.log" 2>&1 ||
  { tail -n 80 "$build.build.log"; exit 1; }

run=(ctest --test-dir "$build" --output-on-failure -L '^soak-lsan$')
exec "$top/scripts/with-display.sh" "${run[@]}"
