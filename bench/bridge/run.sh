#!/bin/bash
# Round trip of an admitted command through the command bridge: a page awaits
# window.__shell.invoke('plugin:app|version') 10,000 times in a loop, each call
# timed with performance.now(). WebKit coarsens that clock to about a
# millisecond, so single calls only tell whether they took under or over one:
# the loop is also timed in 100 batches of 100 calls, and the median of the
# batch means is the figure to read, next to the mean over the whole loop.
# Runs the bridge tests' probe through scripts/with-display.sh: under the X
# server of $DISPLAY, or under a fresh Xvfb when there is none.
#
#   bench/bridge/run.sh [BUILD_DIR]      (default: build)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-build}
probe="$build/tests/bridge/bridge_probe"
[ -x "$probe" ] || { echo "no $probe: build the bridge_probe target first" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
calls=${BRIDGE_BENCH_CALLS:-10000}
cat > "$scratch/scenario.json" <<SCENARIO
{"windows": [{"label": "main", "url": "tallyvox://localhost/"}],
 "cases": [{"window": "main", "js": "const invoke = window.__shell.invoke; for (let i = 0; i < 500; ++i) await invoke('plugin:app|version'); const n = $calls, batch = 100; const times = new Float64Array(n), batches = []; const start = performance.now(); for (let b = 0; b < n / batch; ++b) { const b0 = performance.now(); for (let j = 0; j < batch; ++j) { const i = b * batch + j; const t0 = performance.now(); const v = await invoke('plugin:app|version'); times[i] = performance.now() - t0; if (v !== '0.2.5') throw new Error('wrong answer ' + v); } batches.push((performance.now() - b0) / batch); } const total = performance.now() - start; times.sort(); batches.sort((x, y) => x - y); const us = (ms) => Math.round(ms * 10000) / 10; return {calls: n, mean_us: us(total / n), median_of_batch_means_us: us(batches[batches.length >> 1]), best_batch_us: us(batches[0]), worst_batch_us: us(batches[batches.length - 1]), per_call_median_us: us(times[n >> 1]), per_call_p99_us: us(times[Math.floor(n * 0.99)])};"}]}
SCENARIO
run=(env HOME="$scratch" XDG_CACHE_HOME="$scratch/cache" XDG_DATA_HOME="$scratch/data" WEBKIT_DISABLE_COMPOSITING_MODE=1 "$probe" "$scratch/scenario.json")
run=("$top/scripts/with-display.sh" "${run[@]}")
"${run[@]}" | sed -n 's/^{"case":0,"value":\(.*\)}$/\1/p'
