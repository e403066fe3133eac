# cmake -D BUILD_DIR=... -D APPDIR=... -D APPRUN=... -D MARKER_TOOL=... -D NODE_BINARY=...
#       -D DESKTOP_ID=... -D ICON=... -P make-appdir.cmake
#
# Lays the AppDir out afresh from the install rules, then makes it stand on its
# own: the executable carries the appimage marker, and the tools are copies
# instead of links to the build machine's files.
foreach(var BUILD_DIR APPDIR APPRUN MARKER_TOOL DESKTOP_ID ICON)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "make-appdir.cmake needs -D ${var}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${rc}): ${err}${out}")
  endif()
endfunction()

file(REMOVE_RECURSE "${APPDIR}")
# The shell's component only: the release tool is no part of what users get.
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${APPDIR}/usr" --component tallyvox --strip)

set(tallyvox "${APPDIR}/usr/bin/tallyvox")
run("${MARKER_TOOL}" "${tallyvox}" appimage)
execute_process(COMMAND "${MARKER_TOOL}" "${tallyvox}" OUTPUT_VARIABLE shown OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT shown STREQUAL "appimage")
  message(FATAL_ERROR "${tallyvox} reads \"${shown}\" after writing the appimage marker")
endif()

# Node.js: a copy when it needs nothing beyond the C and C++ runtime that
# every desktop system has (the official and NodeSource builds); otherwise,
# as with Debian's own nodejs, which links libnode, a link to it, which only
# works on a machine that has the same Node.js installed.
set(tools "${APPDIR}/usr/lib/Tallyvox/resources/bin")
file(REMOVE "${tools}/node" "${tools}/ffmpeg")
file(MAKE_DIRECTORY "${tools}")
if(NODE_BINARY)
  file(REAL_PATH "${NODE_BINARY}" node_file)
  execute_process(COMMAND ldd "${node_file}" OUTPUT_VARIABLE libraries RESULT_VARIABLE rc)
  string(REGEX MATCHALL "[^\n\t ]+\\.so[^\n\t ]*" libraries "${libraries}")
  set(foreign "")
  foreach(library IN LISTS libraries)
    get_filename_component(name "${library}" NAME)
    if(NOT name MATCHES "^(linux-vdso|ld-linux|libc|libm|libdl|libpthread|librt|libstdc\\+\\+|libgcc_s)[.-]")
      list(APPEND foreign "${name}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES foreign)
  if(rc EQUAL 0 AND foreign STREQUAL "")
    file(COPY_FILE "${node_file}" "${tools}/node")
    file(CHMOD "${tools}/node" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  else()
    message(WARNING "${node_file} needs ${foreign}: the AppDir links to it instead of carrying a copy, "
                    "so it runs only where that Node.js is installed")
    file(CREATE_LINK "${node_file}" "${tools}/node" SYMBOLIC)
  endif()
else()
  message(WARNING "no Node.js was found when configuring: the AppDir has no resources/bin/node")
endif()

# What an AppImage carries at its root.
file(COPY_FILE "${APPRUN}" "${APPDIR}/AppRun")
file(CHMOD "${APPDIR}/AppRun" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY_FILE "${APPDIR}/usr/share/applications/${DESKTOP_ID}.desktop" "${APPDIR}/${DESKTOP_ID}.desktop")
file(COPY_FILE "${ICON}" "${APPDIR}/${DESKTOP_ID}.png")
file(CREATE_LINK "${DESKTOP_ID}.png" "${APPDIR}/.DirIcon" SYMBOLIC)
