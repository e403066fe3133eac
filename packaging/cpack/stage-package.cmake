# Run by CPack once per generator, on the staged tree of that package only
# (CPACK_TEMPORARY_INSTALL_DIRECTORY), after the install and before the archive
# is made: what is changed here ends up in this package alone.
include("${CPACK_TALLYVOX_STAGE_INPUTS}")

if(CPACK_GENERATOR STREQUAL "DEB")
  set(kind deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(kind rpm)
else()
  message(FATAL_ERROR "no packaging marker for the CPack generator ${CPACK_GENERATOR}")
endif()

# The staged files lie below the packaging prefix (/usr) inside the directory.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(usr "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")
# Each package is named after the program it brings: tallyvox, tallyvox-release.
if(NOT EXISTS "${usr}/bin/${CPACK_PACKAGE_NAME}")
  message(FATAL_ERROR "the staged tree has no ${CPACK_PACKAGING_INSTALL_PREFIX}/bin/${CPACK_PACKAGE_NAME} (looked in ${root})")
endif()

if(CPACK_PACKAGE_NAME STREQUAL "tallyvox")
  # The installed shell learns from its marker how to install its own updates.
  execute_process(COMMAND "${TALLYVOX_MARKER_TOOL}" "${usr}/bin/tallyvox" "${kind}"
                  RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot write the ${kind} marker: ${err}")
  endif()
  execute_process(COMMAND "${TALLYVOX_MARKER_TOOL}" "${usr}/bin/tallyvox"
                  OUTPUT_VARIABLE shown OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT shown STREQUAL kind)
    message(FATAL_ERROR "the staged executable reads \"${shown}\" after writing the ${kind} marker")
  endif()

  # The tools are the system's: the install rules link whatever the build machine
  # had, but a package must name the target machine's files. Relative links, as
  # Debian wants for links within /usr.
  set(tools "${usr}/lib/Tallyvox/resources/bin")
  file(MAKE_DIRECTORY "${tools}")
  foreach(tool node ffmpeg)
    file(REMOVE "${tools}/${tool}")
    file(CREATE_LINK "../../../../bin/${tool}" "${tools}/${tool}" SYMBOLIC)
  endforeach()
endif()

if(kind STREQUAL "deb")
  # Debian wants a copyright file and, for a package without a Debian
  # revision, the changelog as changelog.gz (compressed without a time stamp).
  set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")
  file(MAKE_DIRECTORY "${doc}")
  file(COPY_FILE "${TALLYVOX_DEBIAN_COPYRIGHT}" "${doc}/copyright")
  execute_process(COMMAND gzip -9nc "${TALLYVOX_DEBIAN_CHANGELOG}"
                  OUTPUT_FILE "${doc}/changelog.gz" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot compress the Debian changelog")
  endif()
  file(CHMOD "${doc}/copyright" "${doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
