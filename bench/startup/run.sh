#!/usr/bin/env bash
# Start-up bench of the shell against a bare viewer and Chromium.
#   bench/startup/run.sh [BUILD_DIR] [bench.py options, e.g. --runs 9 --appimage --before DIR]
# Builds the shell and the bare viewer into BUILD_DIR (default: build/), then
# measures under the current X display, or under Xvfb when none is set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
shift || true
cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" -j"${TALLYVOX_BUILD_JOBS:-8}" --target tallyvox tallyvox-startup-trace tvx-bare-viewer >/dev/null
exec "$top/scripts/with-display.sh" python3 "$here/bench.py" --build "$build" "$@"
