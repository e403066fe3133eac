#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a while, several at once. Prints the executions per target.
# A crash, leak, time-out or out-of-memory input fails the run, and the input is kept
# under tests/fuzz/regressions/<target>/, where the replay tests of every build pick
# it up.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default 60 s, every target)
#
# TALLYVOX_FUZZ_SECONDS sets the time when no argument does; FUZZ_BUILD_DIR the
# build directory (build-fuzz); FUZZ_JOBS how many targets run at once (nproc).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${TALLYVOX_FUZZ_SECONDS:-60}}
[ $# -gt 0 ] && shift
build=${FUZZ_BUILD_DIR:-$top/build-fuzz}
all_targets=(manifest settings url semver rfc3339 base64 minisign appimage blockmap range_answer acl bridge)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
jobs=${FUZZ_JOBS:-$(nproc)}

# Debian 12's clang 14 cannot compile the project: libstdc++ 12 offers
# std::expected only to a compiler that announces C++20 concepts in full
# (__cpp_concepts >= 202002L), and clang 14 lacks the conditionally trivial
# destructors that header relies on. Clang 16 has them but still announces the
# older value, so the macro is raised to what it does support. The macro can go
# with a clang that announces 202002L itself.
clang_c=${FUZZ_CC:-clang-16}
clang_cxx=${FUZZ_CXX:-clang++-16}
if ! command -v "$clang_cxx" >/dev/null; then
  echo "fuzz: $clang_cxx is missing (Debian packages clang-16 and libclang-rt-16-dev)" >&2
  exit 1
fi
expected_fix="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"

echo "== fuzz: configuring and building $build"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$clang_c" -DCMAKE_CXX_COMPILER="$clang_cxx" \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $expected_fix" \
  -DTALLYVOX_SANITIZE=address,undefined -DTALLYVOX_FUZZ=ON \
  -DTALLYVOX_WARNINGS_AS_ERRORS="${TALLYVOX_WARNINGS_AS_ERRORS:-OFF}" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target $(printf 'fuzz_%s ' "${targets[@]}") >"$build.build.log" 2>&1 ||
  { tail -n 60 "$build.build.log"; exit 1; }

work=$build/fuzz-work
mkdir -p "$work"
# UndefinedBehaviorSanitizer reports abort the input, so libFuzzer keeps it as a crash.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:abort_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
symbolizer=/usr/lib/llvm-${clang_cxx##*-}/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}

run_target() {
  local name=$1
  local corpus=$work/$name/corpus regressions=$top/tests/fuzz/regressions/$name
  local log=$work/$name/log dict=$top/tests/fuzz/dicts/$name.dict
  rm -rf "$work/$name"
  mkdir -p "$corpus" "$regressions"
  touch "$work/$name/started"
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2048
              -max_len=65536 -artifact_prefix="$regressions/")
  [ -f "$dict" ] && args+=(-dict="$dict")
  # New inputs go to the scratch corpus; the seeds in the tree stay as committed.
  local status=0
  (cd "$work/$name" && "$build/tests/fuzz/fuzz_$name" "${args[@]}" "$corpus" "$top/tests/fuzz/corpus/$name") \
    >"$log" 2>&1 || status=$?
  echo "$status" >"$work/$name/status"
}

echo "== fuzz: ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
printf '%-10s %14s %8s %s\n' target executions exec/s result
for name in "${targets[@]}"; do
  log=$work/$name/log
  status=$(cat "$work/$name/status" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result="FAILED (exit $status)"
    failed=1
  fi
  printf '%-10s %14s %8s %s\n' "$name" "${runs:-?}" "${rate:-?}" "$result"
done
if [ "$failed" -ne 0 ]; then
  for name in "${targets[@]}"; do
    [ "$(cat "$work/$name/status" 2>/dev/null || echo 1)" -eq 0 ] && continue
    echo "== fuzz: $name failed; the end of its log ($work/$name/log):"
    tail -n 60 "$work/$name/log"
    echo "== kept inputs under tests/fuzz/regressions/$name/:"
    ls -l "$top/tests/fuzz/regressions/$name/"
    # A CI clone is thrown away: the log carries the new inputs, to be saved with
    # base64 -d under the same name.
    find "$top/tests/fuzz/regressions/$name" -type f -newer "$work/$name/started" -size -65k |
      while read -r input; do
        echo "-- $(basename "$input") (base64):"
        base64 -w 0 "$input"
        echo
      done
  done
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran ${seconds} s without a finding"
