# cmake -D SOURCE=<source dir> -D BINARY=<scratch dir> -P version_text.cmake
#
# The version text as the build takes it: kept whole in the compiled header,
# split into CMake's three numbers, and given the package managers' form.
# With -D TEXT=<text> it only checks that one text (a failure ends the run).
include("${SOURCE}/cmake/version.cmake")

if(DEFINED TEXT)
  tallyvox_version_parts("${TEXT}" core package)
  return()
endif()

set(rows
  "0.2.5|0.2.5|0.2.5"
  "0.2.5+2|0.2.5|0.2.5+2"
  "0.3.0-rc.1|0.3.0|0.3.0~rc.1"
  "1.0.0-alpha-2.x.7+build.2026-12-01|1.0.0|1.0.0~alpha-2.x.7+build.2026-12-01"
  "10.20.30+007|10.20.30|10.20.30+007")
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 TALLYVOX_VERSION)
  list(GET row 1 expected_core)
  list(GET row 2 expected_package)
  tallyvox_version_parts("${TALLYVOX_VERSION}" core package)
  if(NOT core STREQUAL expected_core OR NOT package STREQUAL expected_package)
    message(FATAL_ERROR "${TALLYVOX_VERSION}: core `${core}`, package `${package}`")
  endif()
  configure_file("${SOURCE}/cmake/version.h.in" "${BINARY}/version.h" @ONLY)
  file(READ "${BINARY}/version.h" header)
  string(FIND "${header}" "#define TALLYVOX_VERSION \"${TALLYVOX_VERSION}\"\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${TALLYVOX_VERSION} is not compiled in whole:\n${header}")
  endif()
endforeach()

# Texts that are no SemVer version are refused at configure time.
foreach(bad "0.2" "v0.2.5" "0.2.5-" "0.2.5+" "01.2.3" "0.2.5-rc.01" "0.2.5+a..b" "0.2.5 rc" "0.2.5+ä")
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${SOURCE}" "-DTEXT=${bad}" -P "${CMAKE_CURRENT_LIST_FILE}"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(rc EQUAL 0 OR NOT err MATCHES "is not a SemVer version text")
    message(FATAL_ERROR "`${bad}` was accepted (${rc}): ${err}")
  endif()
endforeach()
message(STATUS "version texts ok")
