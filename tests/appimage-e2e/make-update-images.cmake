# cmake -D APPDIR=... -D EXECUTABLE=... -D STRIP=... -D MARKER_TOOL=... -D RUNTIME=...
#       -D MAKE_APPIMAGE=... -D OUTPUT_DIR=... -P make-update-images.cmake
#
# Makes OUTPUT_DIR/Old-x86_64.AppImage and OUTPUT_DIR/New-x86_64.AppImage from
# a copy of APPDIR whose usr/bin/tallyvox is EXECUTABLE (stripped, with the
# appimage marker), and DeltaOld-x86_64.AppImage and Delta-x86_64.AppImage,
# a pair whose executables differ. Only the new image's root holds "update-image" (reading
# "new"), so that a test can tell which one a process runs from.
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
file(CHMOD "${tallyvox}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(STRIP)
  run("${STRIP}" "${tallyvox}")
endif()
run("${MARKER_TOOL}" "${tallyvox}" appimage)
execute_process(COMMAND "${MARKER_TOOL}" "${tallyvox}" OUTPUT_VARIABLE shown OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT shown STREQUAL "appimage")
  message(FATAL_ERROR "${tallyvox} reads \"${shown}\" after writing the appimage marker")
endif()

# The old image through the build step; the new one is the old one with
# "update-image" added, appended to a copy of its SquashFS image (which only
# compresses the new file), behind the same runtime.
run("${MAKE_APPIMAGE}" --runtime "${RUNTIME}" "${work}" "${OUTPUT_DIR}/Old-x86_64.AppImage")
file(SIZE "${RUNTIME}" offset)
execute_process(COMMAND "${OUTPUT_DIR}/Old-x86_64.AppImage" --appimage-offset
                OUTPUT_VARIABLE shown OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT shown STREQUAL offset)
  message(FATAL_ERROR "the old image starts at \"${shown}\", not after its ${offset}-byte runtime")
endif()
math(EXPR start "${offset} + 1")
set(image "${OUTPUT_DIR}/new.squashfs")
execute_process(COMMAND tail -c "+${start}" "${OUTPUT_DIR}/Old-x86_64.AppImage"
                OUTPUT_FILE "${image}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot copy the old image's SquashFS part")
endif()
file(MAKE_DIRECTORY "${OUTPUT_DIR}/added")
file(WRITE "${OUTPUT_DIR}/added/update-image" "new\n")
run(mksquashfs "${OUTPUT_DIR}/added" "${image}" -root-owned -quiet -no-progress)
# The old image's own runtime part, which carries the AppImage mark that the
# build step writes into it.
run(sh -c "head -c \"$4\" \"$1\" | cat - \"$2\" > \"$3\" && chmod 0755 \"$3\"" sh
    "${OUTPUT_DIR}/Old-x86_64.AppImage" "${image}" "${OUTPUT_DIR}/New-x86_64.AppImage" "${offset}")

# A pair for the file deltas, both made whole by the build step: "update-image"
# reads "old" in the one and "new" in the other (the same length, so that the
# small files' fragments stay in place), and the new one's executable carries a
# copy of its own first 64 KiB at its end, which the loader never reads: its
# last block is new, and a patch against the old executable rebuilds it.
file(WRITE "${work}/update-image" "old\n")
run("${MAKE_APPIMAGE}" --runtime "${RUNTIME}" "${work}" "${OUTPUT_DIR}/DeltaOld-x86_64.AppImage")
file(WRITE "${work}/update-image" "new\n")
run(sh -c "head -c 65536 \"$1\" > \"$1.start\" && cat \"$1.start\" >> \"$1\" && rm \"$1.start\"" sh "${tallyvox}")
execute_process(COMMAND "${MARKER_TOOL}" "${tallyvox}" OUTPUT_VARIABLE shown OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT shown STREQUAL "appimage")
  message(FATAL_ERROR "${tallyvox} reads \"${shown}\" after its start was appended")
endif()
run("${MAKE_APPIMAGE}" --runtime "${RUNTIME}" "${work}" "${OUTPUT_DIR}/Delta-x86_64.AppImage")

file(REMOVE_RECURSE "${work}" "${OUTPUT_DIR}/added" "${image}")
