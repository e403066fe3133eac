#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite through CTest,
# under Xvfb when no display is set.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
build=${BUILD_DIR:-$top/build}
jobs=$(nproc)
run_ctest() {
  if [ -z "${DISPLAY:-}" ]; then
    xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
  else
    ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
  fi
}
run_ctest
