#!/usr/bin/env bash
# Builds and runs the context benchmark in the given build directory (default: build).
set -euo pipefail
build=${1:-build}
cmake --build "$build" --target context_bench -j"$(nproc)"
"$build/bench/context/context_bench" "${2:-2000}"
