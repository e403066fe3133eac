# How a test folder declares its GoogleTest programs, so that every test gets a
# label and a time limit, and so that the tests which need no X server are
# known in one place: those are also the ones the sanitizer builds run
# (scripts/test-sanitizers.sh builds the target "headless_tests" and runs the
# label "headless"), and a new folder reaches them by saying HEADLESS here.
#
#   tallyvox_add_gtest(<target>
#     SOURCES <file>...
#     [LIBRARIES <library>...]        GTest::gtest_main is always linked
#     LABEL <label>                   the area's label, for ctest -L
#     TIMEOUT <seconds>               the limit of each test case
#     [DISCOVERY_TIMEOUT <seconds>]   for listing the cases (default 30)
#     [DISCOVERY_MODE <POST_BUILD|PRE_TEST>]  when the cases are listed
#     [TEST_PREFIX <prefix>]          put before each case's name in CTest
#     [SLOW_CASES <gtest filter>      cases that get a limit of their own
#      SLOW_TIMEOUT <seconds>]
#     [HEADLESS]                      needs no display: built and run by the sanitizer builds too
#     [RESOURCE_LOCK <lock>...]       something global the cases share (dpkg, a port...)
#     [PROPERTIES <name> <value>...]) further CTest properties of every case
#
# Tests that are no GoogleTest program (a CMake script, a replay program) are
# declared with add_test and, when they need no display either, passed to
# tallyvox_headless_tests().

set(TALLYVOX_HEADLESS_LABEL headless)
set_property(GLOBAL PROPERTY TALLYVOX_HEADLESS_TARGETS "")

function(tallyvox_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "HEADLESS"
                        "LABEL;TIMEOUT;DISCOVERY_TIMEOUT;DISCOVERY_MODE;TEST_PREFIX;SLOW_CASES;SLOW_TIMEOUT"
                        "SOURCES;LIBRARIES;RESOURCE_LOCK;PROPERTIES")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tallyvox_add_gtest(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required SOURCES LABEL TIMEOUT)
    if(NOT arg_${required})
      message(FATAL_ERROR "tallyvox_add_gtest(${target}): ${required} is required")
    endif()
  endforeach()
  if(NOT arg_DISCOVERY_TIMEOUT)
    set(arg_DISCOVERY_TIMEOUT 30)
  endif()
  if(arg_SLOW_CASES AND NOT arg_SLOW_TIMEOUT)
    message(FATAL_ERROR "tallyvox_add_gtest(${target}): SLOW_CASES needs SLOW_TIMEOUT")
  endif()
  set(discovery DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
  if(arg_DISCOVERY_MODE)
    list(APPEND discovery DISCOVERY_MODE ${arg_DISCOVERY_MODE})
  endif()
  if(arg_TEST_PREFIX)
    list(APPEND discovery TEST_PREFIX ${arg_TEST_PREFIX})
  endif()

  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES} GTest::gtest_main)

  set(properties LABELS ${arg_LABEL})
  if(arg_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${arg_RESOURCE_LOCK})
  endif()
  set(lists ${target}_TESTS)
  if(arg_SLOW_CASES)
    # Two listings of one program: the slow cases, and all the others.
    gtest_discover_tests(${target} ${discovery}
      TEST_FILTER "${arg_SLOW_CASES}"
      TEST_LIST ${target}_SLOW_TESTS
      PROPERTIES ${properties} TIMEOUT ${arg_SLOW_TIMEOUT} ${arg_PROPERTIES})
    list(APPEND lists ${target}_SLOW_TESTS)
    list(APPEND discovery TEST_FILTER "-${arg_SLOW_CASES}")
  endif()
  gtest_discover_tests(${target} ${discovery}
    TEST_LIST ${target}_TESTS
    PROPERTIES ${properties} TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES})

  if(arg_HEADLESS)
    set_property(GLOBAL APPEND PROPERTY TALLYVOX_HEADLESS_TARGETS ${target})
    # The discovered cases get their second label when CTest reads the list:
    # gtest_discover_tests flattens a list given as a property value, so the
    # two labels cannot go through it. CTest includes this file after the list.
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_headless_labels.cmake")
    file(WRITE "${labels_file}" "")
    foreach(list IN LISTS lists)
      file(APPEND "${labels_file}"
           "if(${list})\n"
           "  set_tests_properties(\${${list}} PROPERTIES LABELS \"${arg_LABEL};${TALLYVOX_HEADLESS_LABEL}\")\n"
           "endif()\n")
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
endfunction()

# tallyvox_headless_tests(TESTS <test>... [TARGETS <target>...]): tests added with
# add_test that need no display, and the programs they run, for the sanitizer builds.
function(tallyvox_headless_tests)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "" "TESTS;TARGETS")
  foreach(test IN LISTS arg_TESTS)
    set_property(TEST ${test} APPEND PROPERTY LABELS ${TALLYVOX_HEADLESS_LABEL})
  endforeach()
  if(arg_TARGETS)
    set_property(GLOBAL APPEND PROPERTY TALLYVOX_HEADLESS_TARGETS ${arg_TARGETS})
  endif()
endfunction()

# The one target that builds every headless test program, so that a single
# parallel build makes them all (the Makefile generator builds targets named on
# the command line one after the other). Called once, after the test folders.
function(tallyvox_add_headless_target)
  get_property(targets GLOBAL PROPERTY TALLYVOX_HEADLESS_TARGETS)
  add_custom_target(headless_tests)
  if(targets)
    add_dependencies(headless_tests ${targets})
  endif()
endfunction()
