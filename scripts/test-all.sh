#!/usr/bin/env bash
# Installs what is missing, builds, checks the layering of the product code
# (scripts/check-layers.sh) and the formatting (scripts/check-format.sh), and
# runs the whole test suite through CTest, under Xvfb when no display is set.
# Then a second tree as a team builds it, with its own key (made during the
# run with minisign -G -W) and an https endpoint on 127.0.0.1 that is not the
# default: each packaging target built on the fresh tree by itself, the tests
# that the key and endpoint touch, and the release journey
# (scripts/release-journey.sh) on that tree. TALLYVOX_TEAM_TREE=0 skips it.
# Then the unit tests that need no X server under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, and a short run of
# every fuzz target. Every part runs even when an earlier
# one fails; the script fails when any part does.
#
# TALLYVOX_WARNINGS_AS_ERRORS=ON (the default when CI=true) makes a compiler
# warning fail the builds. TALLYVOX_SANITIZERS=0 skips the sanitizer builds; TALLYVOX_FUZZ_SECONDS is the
# time per fuzz target (30 s on a machine of 2 cores or fewer, else 60 s; 0
# skips fuzzing).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
# CI fails on any compiler warning, in every build it makes.
if [ "${CI:-}" = true ]; then default_werror=ON; else default_werror=OFF; fi
export TALLYVOX_WARNINGS_AS_ERRORS=${TALLYVOX_WARNINGS_AS_ERRORS:-$default_werror}
"$top/scripts/build.sh" -DTALLYVOX_WARNINGS_AS_ERRORS="$TALLYVOX_WARNINGS_AS_ERRORS"
build=${BUILD_DIR:-$top/build}
jobs=$(nproc)
run_ctest() {
  "$top/scripts/with-display.sh" ctest --test-dir "$build" --output-on-failure -j"$jobs" "$@"
}

if [ "$jobs" -le 2 ]; then default_fuzz_seconds=30; else default_fuzz_seconds=60; fi
fuzz_seconds=${TALLYVOX_FUZZ_SECONDS:-$default_fuzz_seconds}

summary=()
failed=0
part() {
  local name=$1 start=$SECONDS status=0
  shift
  echo "==== $name"
  "$@" || status=$?
  local result=passed
  if [ "$status" -ne 0 ]; then
    result="FAILED (exit $status)"
    failed=$((failed + 1))
  fi
  summary+=("$(printf '%-12s %6d s  %s' "$name" $((SECONDS - start)) "$result")")
}

# The team's tree, made afresh: configured with a throwaway key of its own;
# appdir first, on a tree that has built nothing yet, then packages, then the
# rest, so that a packaging target that does not build what it installs fails
# here. Each step's output is shown when it fails.
team=${TEAM_BUILD_DIR:-$top/build-team}
team_step() {
  local target=$1
  cmake --build "$team" -j"$jobs" --target "$target" >"$team/$target.log" 2>&1 || {
    tail -40 "$team/$target.log"
    return 1
  }
}
team_build() {
  rm -rf "$team"
  "$top/scripts/release-journey.sh" --prepare "$team" &&
    team_step appdir && team_step packages && cmake --build "$team" -j"$jobs"
}
# The areas whose builds the key and the endpoint reach: the configuration,
# the feed and its signatures, the update task, the packages and AppImages.
team_ctest() {
  "$top/scripts/with-display.sh" ctest --test-dir "$team" --output-on-failure -j"$jobs" \
    -L 'config|feed|minisign|download|updatetask|packaging|appimage-e2e'
}

part layers "$top/scripts/check-layers.sh"
part format "$top/scripts/check-format.sh"
part main run_ctest
if [ "${TALLYVOX_TEAM_TREE:-1}" != 0 ]; then
  part team-build team_build
  part team-tests team_ctest
  part journey env TALLYVOX_JOBS="$jobs" "$top/scripts/release-journey.sh" "$team"
fi
if [ "${TALLYVOX_SANITIZERS:-1}" != 0 ]; then
  part asan+ubsan "$top/scripts/test-sanitizers.sh" asan
  # One leak-checked start/close cycle of the shell, on top of the ASan build.
  part lsan env LSAN_BUILD_DIR="$top/build-asan" "$top/scripts/lsan-cycle.sh"
  part tsan "$top/scripts/test-sanitizers.sh" tsan
fi
if [ "$fuzz_seconds" != 0 ]; then
  part fuzz "$top/scripts/fuzz.sh" "$fuzz_seconds"
fi

echo "==== summary"
printf '%s\n' "${summary[@]}"
echo "parts that passed: $((${#summary[@]} - failed)) of ${#summary[@]}"
[ "$failed" -eq 0 ]
