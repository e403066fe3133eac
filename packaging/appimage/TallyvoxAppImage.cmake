# tallyvox_make_appimage(TARGET <name> APPDIR <dir> OUTPUT <file> [DEPENDS <files or targets>...]
#                        [COMPRESSION zstd|gzip] [RECORD_START <program>] [ALL])
#
# Adds a target that packs <dir> into a SquashFS image and writes the AppImage
# runtime followed by that image into <file>, mode 0755. The image is
# reproducible; its times are SOURCE_DATE_EPOCH when the build runs with it
# set, else the release date (TALLYVOX_RELEASE_DATE) when it is known. DEPENDS names whatever
# makes the AppDir (a target or a stamp file), since its contents are not known
# at configure time. RECORD_START names a program that does what a start does
# (run from the image's mount, APPDIR set): the image then carries the profile
# of what it reads, for the runtime's read-ahead (see make-appimage.sh).
# Include this file from any CMakeLists.txt; the runtime
# target it uses may be defined before or after the call.
set(TALLYVOX_MAKE_APPIMAGE_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/make-appimage.sh" CACHE INTERNAL "")

function(tallyvox_make_appimage)
  cmake_parse_arguments(PARSE_ARGV 0 arg "ALL" "TARGET;APPDIR;OUTPUT;COMPRESSION;RECORD_START" "DEPENDS")
  foreach(_required TARGET APPDIR OUTPUT)
    if(NOT arg_${_required})
      message(FATAL_ERROR "tallyvox_make_appimage: ${_required} is required")
    endif()
  endforeach()
  if(NOT arg_COMPRESSION)
    set(arg_COMPRESSION zstd)
  endif()
  set(_date "")
  if(TALLYVOX_RELEASE_DATE)
    set(_date --date "${TALLYVOX_RELEASE_DATE}")
  endif()
  set(_record "")
  if(arg_RECORD_START)
    set(_record --record-start "${arg_RECORD_START}")
  endif()
  set(_all "")
  if(arg_ALL)
    set(_all ALL)
  endif()
  add_custom_command(
    OUTPUT "${arg_OUTPUT}"
    COMMAND "${TALLYVOX_MAKE_APPIMAGE_SCRIPT}"
            --runtime "$<TARGET_FILE:tallyvox-appimage-runtime>"
            --comp "${arg_COMPRESSION}" ${_date} ${_record}
            "${arg_APPDIR}" "${arg_OUTPUT}"
    DEPENDS tallyvox-appimage-runtime "${TALLYVOX_MAKE_APPIMAGE_SCRIPT}" ${arg_RECORD_START} ${arg_DEPENDS}
    COMMENT "Packing ${arg_APPDIR} into ${arg_OUTPUT}"
    VERBATIM)
  add_custom_target(${arg_TARGET} ${_all} DEPENDS "${arg_OUTPUT}")
endfunction()
