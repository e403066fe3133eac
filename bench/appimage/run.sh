#!/bin/sh
# Builds and runs the AppImage start-up bench: bench/appimage/run.sh [build dir] [payload MiB] [files]
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$top/build}
cmake --build "$build" --target appimage_startup_bench >/dev/null
exec "$build/bench/appimage/appimage_startup_bench" "${2:-32}" "${3:-500}"
