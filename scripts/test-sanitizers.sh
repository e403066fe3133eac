#!/usr/bin/env bash
# Builds the unit tests that need no X server under AddressSanitizer with
# UndefinedBehaviorSanitizer (build-asan) and under ThreadSanitizer (build-tsan),
# and runs them through CTest. Any sanitizer report fails its test.
#
#   scripts/test-sanitizers.sh [asan] [tsan]     (default: both)
#
# ASAN_BUILD_DIR and TSAN_BUILD_DIR override the build directories.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(asan tsan)
jobs=$(nproc)
supp=$top/tests/sanitizers

# The window shell and the shell assembly need an X server and WebKit, which are
# not instrumented; their threaded part without a display, the task runtime, is
# covered by the "tasks" tests.
labels='^(base|url|config|feed|http|download|minisign|install|fuzz|tasks)$'
targets=(base_pieces_tests url_tests config_tests feed_tests feed_check_tests http_tests download_tests
         minisign_tests tvx_install_tests tvx_install_system_tests tasks_tests
         fuzz_replay_manifest fuzz_replay_settings fuzz_replay_url fuzz_replay_semver fuzz_replay_rfc3339
         fuzz_replay_base64 fuzz_replay_minisign fuzz_replay_appimage fuzz_replay_acl fuzz_replay_bridge)

common_ubsan="halt_on_error=1:print_stacktrace=1:suppressions=$supp/ubsan.supp"

run_suite() {
  local name=$1 sanitize=$2 build=$3
  shift 3
  echo "== sanitizers: $name ($sanitize) in $build"
  # -O1: the usual level for sanitizer builds. GCC's -O2 with the undefined-behaviour
  # checks takes several times as long to compile the JSON-heavy tests, for no
  # more findings.
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DTALLYVOX_SANITIZE="$sanitize" \
    -DTALLYVOX_AGGREGATE_TARGETS="$(IFS=';'; echo "${targets[*]}")" \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; return 1; }
  cmake --build "$build" -j"$jobs" --target aggregate >"$build.build.log" 2>&1 ||
    { tail -n 80 "$build.build.log"; return 1; }
  ctest --test-dir "$build" --output-on-failure -j"$jobs" -L "$labels" "$@"
}

status=0
for suite in "${suites[@]}"; do
  case $suite in
    asan)
      ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1" \
      LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0" \
      UBSAN_OPTIONS="$common_ubsan" \
        run_suite asan address,undefined "${ASAN_BUILD_DIR:-$top/build-asan}" || status=1
      ;;
    tsan)
      # The kill-safety test starts and kills the installer helper a few hundred
      # times; under the thread sanitizer each start is slow enough to pass the
      # test's time limit, and the helper is single-threaded, so it has nothing to
      # show there. It runs in the other two builds.
      TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp" \
        run_suite tsan thread "${TSAN_BUILD_DIR:-$top/build-tsan}" \
          -E '^KillSafety\.a_killed_installation_leaves_exactly_the_old_or_the_new_appimage$' || status=1
      ;;
    *) echo "unknown suite: $suite (asan, tsan)" >&2; exit 2 ;;
  esac
done
exit "$status"
