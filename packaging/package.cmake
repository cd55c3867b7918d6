# The Debian package: the agent where the systemd unit expects it, the administrators'
# tools on the search path with their manual pages, the PAM module with its
# pam-auth-update profile, the unit, and the maintainer scripts (which make the data
# folder owner-only). Built with: cpack --config build/CPackConfig.cmake -G DEB
include(GNUInstallDirs)

# The package carries the agent's own version, read from the one place it is written.
file(STRINGS ${PROJECT_SOURCE_DIR}/lib/auto_update/auto_update.h K7_VERSION_LINE
     REGEX "kAgentVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kAgentVersion = \"([^\"]+)\".*" "\\1" K7_AGENT_VERSION "${K7_VERSION_LINE}")
if(NOT K7_AGENT_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+-[0-9]+$")
  message(FATAL_ERROR "no agent version found in lib/auto_update/auto_update.h")
endif()

set(K7_DOC_DIR share/doc/k7-identity-agent)
set(K7_PKG_BUILD ${PROJECT_BINARY_DIR}/package)

install(TARGETS zarnk7ia-service RUNTIME DESTINATION lib/k7-identity-agent)
set(K7_ADMIN_TOOLS k7-status k7-signin k7-sysinfo k7-accounts k7-provision)
foreach(tool ${K7_ADMIN_TOOLS})
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION sbin)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zarnk7ia-service.service DESTINATION /lib/systemd/system)
if(TARGET pam_k7)
  # pam/ installs the module itself.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/pam-config RENAME k7 DESTINATION share/pam-configs)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/default RENAME k7-identity-agent DESTINATION /etc/default)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${K7_DOC_DIR})

if(WIN32)
  # The Windows build ships through its own installer.
  return()
endif()

# Compressed as Debian wants them (gzip -9n: no name or time stamp, so the package is
# the same at every build).
find_program(K7_GZIP gzip REQUIRED)
add_custom_command(OUTPUT ${K7_PKG_BUILD}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${K7_PKG_BUILD}
  COMMAND ${K7_GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${K7_PKG_BUILD}/changelog.Debian.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set(K7_PKG_FILES ${K7_PKG_BUILD}/changelog.Debian.gz)
install(FILES ${K7_PKG_BUILD}/changelog.Debian.gz DESTINATION ${K7_DOC_DIR})

# Manual pages, section 8: each made by help2man from the tool's own --help and
# --version, with the sections of docs/man/<tool>.h2m (exit status, files, see also).
find_program(K7_HELP2MAN help2man)
if(K7_HELP2MAN)
  foreach(tool ${K7_ADMIN_TOOLS})
    if(NOT TARGET ${tool})
      continue()
    endif()
    set(page ${K7_PKG_BUILD}/${tool}.8)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${K7_PKG_BUILD}
      COMMAND ${K7_HELP2MAN} --no-info --section=8 --source=Ostrinda "--manual=Ostrinda K7 Identity Agent"
              --include=${PROJECT_SOURCE_DIR}/docs/man/${tool}.h2m
              --include=${PROJECT_SOURCE_DIR}/docs/man/common.h2m --output=${page} $<TARGET_FILE:${tool}>
      COMMAND ${K7_GZIP} -9nf ${page}
      DEPENDS ${tool} ${PROJECT_SOURCE_DIR}/docs/man/${tool}.h2m ${PROJECT_SOURCE_DIR}/docs/man/common.h2m
      VERBATIM)
    list(APPEND K7_PKG_FILES ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
  endforeach()
else()
  message(STATUS "help2man not found: the package is built without manual pages (scripts/deps.sh package)")
endif()
add_custom_target(k7_package_files ALL DEPENDS ${K7_PKG_FILES})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME k7-identity-agent)
set(CPACK_PACKAGE_VENDOR "Ostrinda")
set(CPACK_PACKAGE_CONTACT "Ostrinda K7 <k7@ostrinda.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ostrinda K7 Identity Agent Service")
# The extended description; CPack indents it under the summary.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The identity agent binds this computer to one tenant of the Ostrinda K7
cloud user directory. It mirrors the directory's users onto the local
accounts that have their names (display name, privilege, enabled state,
renames, forced sign-out), verifies directory passwords by SRP-6a for the
PAM module pam_k7 without ever seeing them, keeps the device's keys bound to
its hardware, and reports the device to the directory.

The package holds the agent (systemd unit zarnk7ia-service), the PAM module
with a pam-auth-update profile (off until enabled), and the administrators'
tools k7-provision, k7-status, k7-signin, k7-sysinfo and k7-accounts.")
set(CPACK_PACKAGE_VERSION ${K7_AGENT_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${K7_AGENT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debug information stays in the build; the package ships stripped programs.
set(CPACK_STRIP_FILES ON)
# libcurl is loaded at run time for the self-upgrade, so the library scan cannot see it;
# passwd brings usermod and chpasswd, libpam-runtime pam-auth-update.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, libpam-runtime (>= 1.0.1-6), libcurl4")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package built and checked (lintian, systemd-analyze): a few seconds.
add_test(NAME PackageTest COMMAND ${PROJECT_SOURCE_DIR}/packaging/check-package.sh ${PROJECT_BINARY_DIR})
set_tests_properties(PackageTest PROPERTIES LABELS package SKIP_RETURN_CODE 77 TIMEOUT 300)
