# Installs the example settings. Once filled in they hold the reporting key,
# so the file is owner-only, and an existing file (an operator's edited
# settings) is never replaced. file(INSTALL) adds DESTDIR by itself.
if(EXISTS "$ENV{DESTDIR}${TOLV_CONFIG_DIR}/config.env")
  message(STATUS "Keeping: $ENV{DESTDIR}${TOLV_CONFIG_DIR}/config.env")
else()
  file(INSTALL "${TOLV_CONFIG_SOURCE}" DESTINATION "${TOLV_CONFIG_DIR}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
