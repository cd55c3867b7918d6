# The Windows side of the packaging (included by packaging/package.cmake): each shipped
# program's version resource and manifest, the programs and packages signed, and the
# installer packages made with msitools' wixl: the agent's, and the two test packages of
# the self-upgrade loop under Wine (the test agent as version N and as version N+1).
#
# Signing: K7_WIN_SIGNING_PREFIX names PREFIX.pem and PREFIX.key, the publisher's
# code-signing certificate and key (a release's setting). Left empty, the build makes a
# test publisher of its own (build-windows/packaging/windows/test-publisher/), which a
# real Windows machine trusts only once it is in its trusted roots.
find_program(K7_WIXL wixl REQUIRED)
find_program(K7_OSSLSIGNCODE osslsigncode REQUIRED)
find_program(K7_BASH bash REQUIRED)
set(K7_WIN_SIGNING_PREFIX "" CACHE STRING
    "PREFIX.pem and PREFIX.key: the publisher that signs the Windows programs and packages (empty: a test publisher made in the build)")
# A release's signatures must outlive the publisher's certificate: a time-stamping
# service's address (empty: none, as for the test publisher).
set(K7_WIN_TIMESTAMP_URL "" CACHE STRING "the time-stamping service the Authenticode signatures ask (empty: none)")
set(K7_TIMESTAMP_ARGS)
if(K7_WIN_TIMESTAMP_URL)
  set(K7_TIMESTAMP_ARGS -ts ${K7_WIN_TIMESTAMP_URL})
endif()

set(K7_WIN_PKG ${PROJECT_BINARY_DIR}/packaging/windows)
set(K7_SIGN ${PROJECT_SOURCE_DIR}/scripts/sign-installer.sh)

# "1.0.0-00302" as its four numbers (1 0 0 302) and as the installer's product version
# (1.0.302: Windows Installer compares the first three fields only, and the agent's
# upgrades compare build numbers).
function(k7_version_numbers text out)
  if(NOT text MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)-0*([0-9]+)$")
    message(FATAL_ERROR "not an agent version: ${text}")
  endif()
  # The installer's product version holds at most 255.255.65535.
  if(CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_4 GREATER 65535)
    message(FATAL_ERROR "${text} does not fit an installer's product version (255.255.65535 at most)")
  endif()
  set(${out}_V1 ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(${out}_V2 ${CMAKE_MATCH_2} PARENT_SCOPE)
  set(${out}_V3 ${CMAKE_MATCH_3} PARENT_SCOPE)
  set(${out}_V4 ${CMAKE_MATCH_4} PARENT_SCOPE)
  set(${out}_MSI "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_4}" PARENT_SCOPE)
endfunction()

# The version resource (the agent's version) and the manifest of a program.
function(k7_windows_resources target description version)
  k7_version_numbers("${version}" v)
  set(K7_RC_V1 ${v_V1})
  set(K7_RC_V2 ${v_V2})
  set(K7_RC_V3 ${v_V3})
  set(K7_RC_V4 ${v_V4})
  set(K7_RC_VERSION "${version}")
  set(K7_RC_NAME ${target})
  set(K7_RC_FILENAME ${target}.exe)
  set(K7_RC_DESCRIPTION "${description}")
  set(K7_RC_MANIFEST ${K7_WIN_PKG}/resources/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.manifest.in ${K7_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${K7_WIN_PKG}/resources/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${K7_WIN_PKG}/resources/${target}.rc)
endfunction()

k7_windows_resources(zarnk7ia-service "Ostrinda K7 Identity Agent Service" "${K7_AGENT_VERSION}")
k7_windows_resources(k7-service "Ostrinda K7 service installation tool" "${K7_AGENT_VERSION}")
k7_windows_resources(k7-provision "Ostrinda K7 provisioning tool" "${K7_AGENT_VERSION}")
k7_windows_resources(k7-signin "Ostrinda K7 sign-in check tool" "${K7_AGENT_VERSION}")
k7_windows_resources(k7-status "Ostrinda K7 status tool" "${K7_AGENT_VERSION}")
k7_windows_resources(k7-sysinfo "Ostrinda K7 system information tool" "${K7_AGENT_VERSION}")

# The signer.
if(K7_WIN_SIGNING_PREFIX)
  set(K7_SIGNER ${K7_WIN_SIGNING_PREFIX})
  set(K7_SIGNER_DEPENDS ${K7_SIGNER}.pem ${K7_SIGNER}.key)
else()
  set(K7_SIGNER ${K7_WIN_PKG}/test-publisher/publisher)
  add_custom_command(OUTPUT ${K7_SIGNER}.pem ${K7_SIGNER}.key
    COMMAND ${K7_BASH} ${K7_SIGN} new-publisher ${K7_SIGNER} "K7 Test Publisher (made by the build)"
    DEPENDS ${K7_SIGN}
    COMMENT "A test publisher for the Windows programs and packages" VERBATIM)
  set(K7_SIGNER_DEPENDS ${K7_SIGNER}.pem ${K7_SIGNER}.key)
endif()

# A signed copy of a program: ${K7_WIN_PKG}/signed/<name>.exe.
function(k7_signed_program target name out)
  set(signed ${K7_WIN_PKG}/signed/${name}.exe)
  add_custom_command(OUTPUT ${signed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${K7_WIN_PKG}/signed
    COMMAND ${K7_OSSLSIGNCODE} sign -certs ${K7_SIGNER}.pem -key ${K7_SIGNER}.key -h sha256 ${K7_TIMESTAMP_ARGS}
            -n "Ostrinda K7 Identity Agent" -in $<TARGET_FILE:${target}> -out ${signed}.part
    COMMAND ${CMAKE_COMMAND} -E rename ${signed}.part ${signed}
    DEPENDS ${target} ${K7_SIGNER_DEPENDS}
    COMMENT "Signing ${name}.exe" VERBATIM)
  set(${out} ${signed} PARENT_SCOPE)
endfunction()

foreach(t zarnk7ia-service k7-service k7-provision k7-signin k7-status k7-sysinfo)
  k7_signed_program(${t} ${t} K7_SIGNED_${t})
endforeach()

# An installer package, signed (Authenticode inside, the detached signature beside it
# as OUTPUT.sig). FLAVOUR production or test; AGENT the signed agent program.
function(k7_installer output flavour version agent)
  k7_version_numbers("${version}" v)
  if(flavour STREQUAL "production")
    set(name "Ostrinda K7 Identity Agent")
    # Never to change: every version of the agent's package upgrades by it.
    set(upgrade 6F1D4A2E-3B8C-4D5E-9F0A-1B2C3D4E5F60)
    set(guids 1B6A2F64-5A1B-4F0E-9A54-1F2E3D4C5B60 1B6A2F64-5A1B-4F0E-9A54-1F2E3D4C5B61
              1B6A2F64-5A1B-4F0E-9A54-1F2E3D4C5B62 1B6A2F64-5A1B-4F0E-9A54-1F2E3D4C5B63
              1B6A2F64-5A1B-4F0E-9A54-1F2E3D4C5B64 1B6A2F64-5A1B-4F0E-9A54-1F2E3D4C5B65
              1B6A2F64-5A1B-4F0E-9A54-1F2E3D4C5B66)
  else()
    set(name "Ostrinda K7 Identity Agent (TEST BUILD, not for release)")
    set(upgrade 9C2E5B7A-4D6F-4A1B-8E3C-2F4A6B8C0D10)
    set(guids 9C2E5B7A-4D6F-4A1B-8E3C-2F4A6B8C0D20 9C2E5B7A-4D6F-4A1B-8E3C-2F4A6B8C0D21
              9C2E5B7A-4D6F-4A1B-8E3C-2F4A6B8C0D22 9C2E5B7A-4D6F-4A1B-8E3C-2F4A6B8C0D23
              9C2E5B7A-4D6F-4A1B-8E3C-2F4A6B8C0D24 9C2E5B7A-4D6F-4A1B-8E3C-2F4A6B8C0D25
              9C2E5B7A-4D6F-4A1B-8E3C-2F4A6B8C0D26)
  endif()
  list(GET guids 0 g_agent)
  list(GET guids 1 g_service)
  list(GET guids 2 g_provision)
  list(GET guids 3 g_signin)
  list(GET guids 4 g_status)
  list(GET guids 5 g_sysinfo)
  list(GET guids 6 g_publisher)
  # wixl takes the files from the package's folder under their installed names.
  get_filename_component(base ${output} NAME_WLE)
  set(stage ${K7_WIN_PKG}/stage/${base})
  set(unsigned ${stage}/unsigned.msi)
  add_custom_command(OUTPUT ${output} ${output}.sig
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/windows/agent.wxs ${stage}/agent.wxs
    COMMAND ${CMAKE_COMMAND} -E copy ${agent} ${stage}/zarnk7ia-service.exe
    COMMAND ${CMAKE_COMMAND} -E copy ${K7_SIGNED_k7-service} ${K7_SIGNED_k7-provision} ${K7_SIGNED_k7-signin}
            ${K7_SIGNED_k7-status} ${K7_SIGNED_k7-sysinfo} ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${K7_SIGNER}.pem ${stage}/upgrade_publisher.pem
    COMMAND ${CMAKE_COMMAND} -E chdir ${stage} ${K7_WIXL} -a x64 -o ${unsigned}
            -D "ProductName=${name}" -D ProductVersion=${v_MSI} -D AgentVersion=${version} -D UpgradeCode=${upgrade}
            -D GuidAgent=${g_agent} -D GuidServiceTool=${g_service} -D GuidProvision=${g_provision}
            -D GuidSignin=${g_signin} -D GuidStatus=${g_status} -D GuidSysinfo=${g_sysinfo}
            -D GuidPublisher=${g_publisher} agent.wxs
    COMMAND ${CMAKE_COMMAND} -E env K7_SIGN_TIMESTAMP_URL=${K7_WIN_TIMESTAMP_URL}
            ${K7_BASH} ${K7_SIGN} sign ${K7_SIGNER} ${unsigned} ${output}
    WORKING_DIRECTORY ${K7_WIN_PKG}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/agent.wxs ${agent} ${K7_SIGNED_k7-service}
            ${K7_SIGNED_k7-provision} ${K7_SIGNED_k7-signin} ${K7_SIGNED_k7-status} ${K7_SIGNED_k7-sysinfo}
            ${K7_SIGNER_DEPENDS} ${K7_SIGN}
    COMMENT "Installer package ${output}" VERBATIM)
endfunction()

k7_version_numbers("${K7_AGENT_VERSION}" K7_AGENT)
set(K7_INSTALLER ${K7_WIN_PKG}/ostrinda-k7-agent-${K7_AGENT_MSI}.msi)
k7_installer(${K7_INSTALLER} production "${K7_AGENT_VERSION}" ${K7_SIGNED_zarnk7ia-service})
add_custom_target(windows-installer ALL DEPENDS ${K7_INSTALLER})

# The test packages of the self-upgrade loop (tests/windows/installer_e2e.sh): the test build
# of the agent (Wine has no disk behind its volumes) under the production program's name,
# as version N and as version N+1; named as test artefacts.
if(TARGET k7-e2e-agent AND TARGET k7-e2e-agent-next)
  k7_windows_resources(k7-e2e-agent "Ostrinda K7 Identity Agent Service (TEST BUILD)" "${K7_AGENT_VERSION}")
  k7_windows_resources(k7-e2e-agent-next "Ostrinda K7 Identity Agent Service (TEST BUILD)" "${K7_UPGRADE_TEST_VERSION}")
  k7_signed_program(k7-e2e-agent k7-e2e-agent K7_SIGNED_TEST_AGENT)
  k7_signed_program(k7-e2e-agent-next k7-e2e-agent-next K7_SIGNED_TEST_AGENT_NEXT)
  k7_version_numbers("${K7_UPGRADE_TEST_VERSION}" K7_NEXT)
  set(K7_TEST_INSTALLER ${K7_WIN_PKG}/k7-agent-e2e-TEST-${K7_AGENT_MSI}.msi)
  set(K7_TEST_INSTALLER_NEXT ${K7_WIN_PKG}/k7-agent-e2e-TEST-${K7_NEXT_MSI}.msi)
  k7_installer(${K7_TEST_INSTALLER} test "${K7_AGENT_VERSION}" ${K7_SIGNED_TEST_AGENT})
  k7_installer(${K7_TEST_INSTALLER_NEXT} test "${K7_UPGRADE_TEST_VERSION}" ${K7_SIGNED_TEST_AGENT_NEXT})
  add_custom_target(windows-test-installers ALL DEPENDS ${K7_TEST_INSTALLER} ${K7_TEST_INSTALLER_NEXT})
endif()

# The agent's package as Windows Installer reads it, and its signatures
# (tests/windows/installer_package.cmake).
if(K7_TESTS)
  add_test(NAME WindowsInstaller.PackageCarriesTheServiceTheProgramsAndTheUpgradeRule
    COMMAND ${CMAKE_COMMAND} -DMSI=${K7_INSTALLER} -DVERSION=${K7_AGENT_MSI} -DSIGNER=${K7_SIGNER}.pem
            "-DPROGRAMS=${K7_SIGNED_zarnk7ia-service};${K7_SIGNED_k7-service};${K7_SIGNED_k7-provision}"
            -P ${PROJECT_SOURCE_DIR}/tests/windows/installer_package.cmake)
  set_tests_properties(WindowsInstaller.PackageCarriesTheServiceTheProgramsAndTheUpgradeRule
                       PROPERTIES LABELS "windows;service")
endif()
