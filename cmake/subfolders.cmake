# Adds every direct subfolder of the current source folder that has a
# CMakeLists.txt, in name order, so that a new area needs no edit here.
macro(tallyvox_add_subfolders)
  file(GLOB _tallyvox_subfolders LIST_DIRECTORIES true "${CMAKE_CURRENT_SOURCE_DIR}/*")
  list(SORT _tallyvox_subfolders)
  foreach(_tallyvox_subfolder IN LISTS _tallyvox_subfolders)
    if(IS_DIRECTORY "${_tallyvox_subfolder}" AND EXISTS "${_tallyvox_subfolder}/CMakeLists.txt")
      add_subdirectory("${_tallyvox_subfolder}")
    endif()
  endforeach()
endmacro()
