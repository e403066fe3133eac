# cmake -D APPDIR=... -D EXECUTABLE=... -D STRIP=... -D MARKER_TOOL=... -D RUNTIME=...
#       -D MAKE_APPIMAGE=... -D OUTPUT_DIR=... -P make-update-images.cmake
#
# Makes OUTPUT_DIR/Old-x86_64.AppImage and OUTPUT_DIR/New-x86_64.AppImage from
# a copy of APPDIR whose usr/bin/tallyvox is EXECUTABLE (stripped, with the
# appimage marker). Each image's root holds "update-image", reading "old" or
# "new", so that a test can tell which one a process runs from.
foreach(var APPDIR EXECUTABLE MARKER_TOOL RUNTIME MAKE_APPIMAGE OUTPUT_DIR)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "make-update-images.cmake needs -D ${var}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${rc}): ${err}${out}")
  endif()
endfunction()

if(NOT IS_DIRECTORY "${APPDIR}")
  message(FATAL_ERROR "no AppDir at ${APPDIR}: packaging.build_packages lays it out")
endif()

set(work "${OUTPUT_DIR}/Update.AppDir")
file(REMOVE_RECURSE "${OUTPUT_DIR}")
file(MAKE_DIRECTORY "${OUTPUT_DIR}")
# cp -a keeps the links (.DirIcon) and modes as they are.
run(cp -a "${APPDIR}" "${work}")

set(tallyvox "${work}/usr/bin/tallyvox")
file(REMOVE "${tallyvox}")
file(COPY_FILE "${EXECUTABLE}" "${tallyvox}")
if(STRIP)
  run("${STRIP}" "${tallyvox}")
endif()
run("${MARKER_TOOL}" "${tallyvox}" appimage)
execute_process(COMMAND "${MARKER_TOOL}" "${tallyvox}" OUTPUT_VARIABLE shown OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT shown STREQUAL "appimage")
  message(FATAL_ERROR "${tallyvox} reads \"${shown}\" after writing the appimage marker")
endif()

foreach(which old new)
  file(WRITE "${work}/update-image" "${which}\n")
  if(which STREQUAL "old")
    set(name Old)
  else()
    set(name New)
  endif()
  run("${MAKE_APPIMAGE}" --runtime "${RUNTIME}" "${work}" "${OUTPUT_DIR}/${name}-x86_64.AppImage")
endforeach()
file(REMOVE_RECURSE "${work}")
