# The product's version as a full SemVer text: "0.2.5", "0.3.0-rc.1",
# "0.2.5+2". CMake's own project version holds three numbers only, so the text
# is kept apart and everything that shows or compares the version takes it
# from here: the shell compiles it in whole (an update feed that offers
# 0.2.5+2 must find 0.2.5+2 installed, not 0.2.5), the release tool too.
#
# tallyvox_version_parts(TEXT CORE PACKAGE) checks TEXT and sets CORE to its
# three numbers and PACKAGE to the form for .deb and .rpm version fields,
# where "-" is taken ("~" sorts a pre-release below its release in both).
function(tallyvox_version_parts text core_var package_var)
  set(_number "(0|[1-9][0-9]*)")
  set(_pre_id "(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)")
  set(_build_id "[0-9A-Za-z-]+")
  if(NOT text MATCHES "^${_number}\\.${_number}\\.${_number}(-${_pre_id}(\\.${_pre_id})*)?(\\+${_build_id}(\\.${_build_id})*)?$")
    message(FATAL_ERROR "TALLYVOX_VERSION `${text}` is not a SemVer version text")
  endif()
  set(${core_var} "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}" PARENT_SCOPE)
  set(_package "${text}")
  string(REGEX REPLACE "^([0-9]+\\.[0-9]+\\.[0-9]+)-" "\\1~" _package "${_package}")
  set(${package_var} "${_package}" PARENT_SCOPE)
endfunction()
