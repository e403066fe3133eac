#!/usr/bin/env bash
# Builds the unit tests that need no X server under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan) and under ThreadSanitizer (build-tsan),
# and runs them through CTest. Any sanitizer report fails its test.
#
#   scripts/test-sanitizers.sh [asan] [tsan]     (default: both)
#
# ASAN_BUILD_DIR and TSAN_BUILD_DIR override the build directories;
# TALLYVOX_WARNINGS_AS_ERRORS=ON makes any compiler warning fail the build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(asan tsan)
jobs=$(nproc)
supp=$top/tests/sanitizers

# The tests that need no X server are those declared HEADLESS in their folder's
# CMakeLists.txt (cmake/testing.cmake): the build's target "headless_tests" makes
# their programs and CTest's label "headless" selects them, so a new folder needs
# no edit here. The window shell and the shell assembly need an X server and
# WebKit, which are not instrumented; their threaded part without a display,
# the task runtime, is covered by the "tasks" tests.
common_ubsan="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"

# The download tests that bound the process's peak memory (an endless body cut
# off, a block map's claim followed by a stall) measure the sanitizer's own
# shadow memory and quarantine here, not the download's buffers; they run in
# the plain build.
memory_bound='(Download\.an_endless_body_stops_at_the_limit_with_memory_bounded|PackageLimit\.a_map_claiming_1_GiB_then_a_stall_leaves_memory_near_what_arrived)'

run_suite() {
  local name=$1 sanitize=$2 build=$3
  shift 3
  echo "== sanitizers: $name ($sanitize) in $build"
  # -O1: the usual level for sanitizer builds. GCC's -O2 with the undefined-behaviour
  # checks takes several times as long to compile the JSON-heavy tests, for no
  # more findings.
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTALLYVOX_SANITIZE="$sanitize" \
    -DTALLYVOX_WARNINGS_AS_ERRORS="${TALLYVOX_WARNINGS_AS_ERRORS:-OFF}" \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; return 1; }
  cmake --build "$build" -j"$jobs" --target headless_tests >"$build.build.log" 2>&1 ||
    { tail -n 80 "$build.build.log"; return 1; }
  ctest --test-dir "$build" --output-on-failure -j"$jobs" -L '^headless$' "$@"
}

status=0
for suite in "${suites[@]}"; do
  case $suite in
    asan)
      ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1" \
      LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS="$common_ubsan" \
        run_suite asan address,undefined "${ASAN_BUILD_DIR:-$top/build-asan}" -E "^$memory_bound\$" || status=1
      ;;
    tsan)
      # The kill-safety test starts and kills the installer helper a few hundred
      # times; under the thread sanitizer each start is slow enough to pass the
      # test's time limit, and the helper is single-threaded, so it has nothing to
      # show there. It runs in the other two builds.
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp" \
        run_suite tsan thread "${TSAN_BUILD_DIR:-$top/build-tsan}" \
          -E "^(KillSafety\.a_killed_installation_leaves_exactly_the_old_or_the_new_appimage|$memory_bound)\$" || status=1
      ;;
    *) echo "unknown suite: $suite (asan, tsan)" >&2; exit 2 ;;
  esac
done
exit "$status"
