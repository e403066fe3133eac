#!/usr/bin/env bash
# Does the update check cost the start-up anything? Time from exec to the
# runtime server's first page request, with a feed that answers after 5 s and
# with no feed at all (nothing listens on the feed's port).
#   bench/updatetask/run.sh [BUILD_DIR] [bench.py options, e.g. --runs 9]
# Uses the test variant of the shell, whose feed is https://127.0.0.1:31613/,
# so do not run it while the updatetask tests run. Measures under the current
# X display, or under Xvfb when none is set.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
build=${1:-$top/build}
shift || true
cmake -S "$top" -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target tallyvox-update-feed >/dev/null
exec "$top/scripts/with-display.sh" python3 "$here/bench.py" --build "$build" --top "$top" "$@"
