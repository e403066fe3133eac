#!/usr/bin/env bash
# Start-up of the Tallyvox AppImage against the installed layout of the same build.
#   bench/appimage-e2e/run.sh [BUILD_DIR] [bench.py options, e.g. --runs 9]
# Builds the AppImage into BUILD_DIR (default: build/), installs the same build
# into a temporary prefix, then measures under the current X display, or under
# Xvfb when none is set. Mounting needs FUSE (root here).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
shift || true
cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" -j"${TALLYVOX_BUILD_JOBS:-8}" >/dev/null
cmake --build "$build" --target appimage >/dev/null
exec "$top/scripts/with-display.sh" python3 "$here/bench.py" --build "$build" "$@"
