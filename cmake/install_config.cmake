# Installs the example settings. Once filled in they hold the reporting key,
# so the file is owner-only, and an existing file (an operator's edited
# settings) is never replaced. The folder follows the prefix given at install
# time, with GNUInstallDirs' rule that the prefix /usr keeps its settings in
# /etc. file(INSTALL) adds DESTDIR by itself.
if(IS_ABSOLUTE "${TOLV_SYSCONFDIR}")
  set(TOLV_CONFIG_DIR "${TOLV_SYSCONFDIR}/tolv-agent")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TOLV_CONFIG_DIR "/etc/tolv-agent")
else()
  set(TOLV_CONFIG_DIR "${CMAKE_INSTALL_PREFIX}/${TOLV_SYSCONFDIR}/tolv-agent")
endif()
if(EXISTS "$ENV{DESTDIR}${TOLV_CONFIG_DIR}/config.env")
  message(STATUS "Keeping: $ENV{DESTDIR}${TOLV_CONFIG_DIR}/config.env")
else()
  file(INSTALL "${TOLV_CONFIG_SOURCE}" DESTINATION "${TOLV_CONFIG_DIR}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
