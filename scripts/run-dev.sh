#!/usr/bin/env bash
# Installs what is missing, builds, and starts the shell in development mode
# against the stand-in runtime server of runtime/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
build=${BUILD_DIR:-$top/build}
export RUNTIME_DIR="$build/runtime"
exec "$build/target/debug/tallyvox" "$@"
