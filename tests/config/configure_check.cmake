# Runs one configure of the deployment-check project and checks its outcome.
#   cmake -DSOURCE=<dir> -DBINARY=<dir> -DEXPECT=ok|fail [-DMATCH=<regex>]
#         [-DARGS=<-Dx=y|-Dz=w>] [-DFRESH_KEY=ON] -P configure_check.cmake
# FRESH_KEY makes a new minisign key pair (as a release would have) and passes its
# public key as TALLYVOX_UPDATE_PUBKEY.
file(REMOVE_RECURSE "${BINARY}")
file(MAKE_DIRECTORY "${BINARY}")
string(REPLACE "|" ";" args "${ARGS}")

if(FRESH_KEY)
  execute_process(COMMAND minisign -G -W -p "${BINARY}/release.pub" -s "${BINARY}/release.key"
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "minisign -G failed: ${err}")
  endif()
  execute_process(COMMAND base64 -w0 "${BINARY}/release.pub" OUTPUT_VARIABLE key RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "base64 failed")
  endif()
  list(APPEND args "-DTALLYVOX_UPDATE_PUBKEY=${key}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${BINARY}/build" ${args}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
file(REMOVE_RECURSE "${BINARY}")

if(EXPECT STREQUAL "ok" AND NOT rc EQUAL 0)
  message(FATAL_ERROR "configure was refused but should pass:\n${all}")
elseif(EXPECT STREQUAL "fail" AND rc EQUAL 0)
  message(FATAL_ERROR "configure passed but should be refused:\n${all}")
endif()
if(DEFINED MATCH)
  # CMake wraps long messages; compare with the line breaks folded into spaces.
  string(REGEX REPLACE "[ \n]+" " " folded "${all}")
  if(NOT folded MATCHES "${MATCH}")
    message(FATAL_ERROR "output does not match \"${MATCH}\":\n${all}")
  endif()
endif()
message(STATUS "configure ${EXPECT} as expected")
