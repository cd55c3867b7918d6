# The Debian package: the agent where the systemd unit expects it, the administrators'
# tools on the search path, the unit, and the data folder created owner-only.
include(GNUInstallDirs)

install(TARGETS zarnk7ia-service RUNTIME DESTINATION lib/k7-identity-agent)
foreach(tool k7-signin k7-sysinfo k7-accounts k7-provision)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zarnk7ia-service.service DESTINATION lib/systemd/system)
# The data folder: $PROGRAMDATA is unset under systemd, so the agent uses /var/lib.
install(DIRECTORY DESTINATION /var/lib/Ostrinda/K7IdentityAgent/log
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(DIRECTORY DESTINATION /var/lib/Ostrinda/K7IdentityAgent/data
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME k7-identity-agent)
set(CPACK_PACKAGE_VENDOR "Ostrinda")
set(CPACK_PACKAGE_CONTACT "Ostrinda K7 <k7@ostrinda.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ostrinda K7 Identity Agent Service")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debug information stays in the build; the package ships stripped programs.
set(CPACK_STRIP_FILES ON)
# libcurl is loaded at run time for the self-upgrade, so the library scan cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, login, libcurl4")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
