# Names and paths of the desktop integration files, for every package form.
#
# The ID is "com.quillmoor.tallyvox", not the application identifier
# "quillmoor.tallyvox": AppStream refuses a desktop-application ID whose first
# part is not a known top-level domain. The window still reports the
# identifier as its WM class (the data directory is named after it, so it
# cannot change), which the .desktop file names in StartupWMClass.

set(TALLYVOX_DESKTOP_ID "com.quillmoor.tallyvox")
set(TALLYVOX_RELEASE_DATE "2026-12-20" CACHE STRING
    "Date of this version's release (YYYY-MM-DD), for the metainfo and the Debian changelog")
if(NOT TALLYVOX_RELEASE_DATE MATCHES "^[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]$")
  message(FATAL_ERROR "TALLYVOX_RELEASE_DATE must read YYYY-MM-DD, not \"${TALLYVOX_RELEASE_DATE}\"")
endif()

set(TALLYVOX_DESKTOP_FILE "${PROJECT_SOURCE_DIR}/packaging/desktop/${TALLYVOX_DESKTOP_ID}.desktop")
set(TALLYVOX_METAINFO_FILE "${PROJECT_BINARY_DIR}/packaging/desktop/${TALLYVOX_DESKTOP_ID}.metainfo.xml")
# The config area's icons, named by the hicolor size they serve.
set(TALLYVOX_ICON_DIR "${PROJECT_SOURCE_DIR}/config/icons")
set(TALLYVOX_ICON_SIZES 32 128 256)
