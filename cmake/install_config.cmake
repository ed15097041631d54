# Installs the example settings. Once filled in they hold the reporting key,
# so the file is owner-only, and an existing file (an operator's edited
# settings) is never replaced.
set(dest "$ENV{DESTDIR}${TOLV_CONFIG_DIR}")
if(EXISTS "${dest}/config.env")
  message(STATUS "Keeping: ${dest}/config.env")
else()
  file(INSTALL "${TOLV_CONFIG_SOURCE}" DESTINATION "${dest}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
