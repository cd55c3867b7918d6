# cmake -DMSI=... -DVERSION=1.0.302 -DSIGNER=publisher.pem -DPROGRAMS=a.exe;b.exe -P installer_package.cmake
# The agent's installer package as Windows Installer reads it (msitools' msiinfo): the
# service as installed and controlled, the programs under Program Files, the upgrade
# rule, the installation's own steps, and the signatures of the package and programs.
cmake_minimum_required(VERSION 3.20)
set(failed "")
# `flag`: the name of a variable holding the outcome.
macro(expect flag text)
  if(NOT ${flag})
    string(APPEND failed "${text}\n")
  endif()
endmacro()

# The rows of a table, tab-separated, without its three header lines.
function(table name out)
  execute_process(COMMAND msiinfo export ${MSI} ${name} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "msiinfo export ${MSI} ${name} failed")
  endif()
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  list(SUBLIST lines 3 -1 rows)
  list(REMOVE_ITEM rows "")
  set(${out} "${rows}" PARENT_SCOPE)
endfunction()
function(has rows row out)
  list(FIND rows "${row}" at)
  if(at EQUAL -1)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

set(T "\t")
table(ServiceInstall si)
# Own process (16), started with the system (2), normal error control (1), the local system.
has("${si}" "Service${T}zarnk7ia-service${T}Ostrinda K7 Identity Agent Service${T}16${T}2${T}1${T}${T}${T}LocalSystem${T}${T}${T}Agent${T}Ostrinda K7 Identity Agent Service" ok)
expect(ok "the service is not installed as zarnk7ia-service, own process, auto start, LocalSystem: ${si}")
table(ServiceControl sc)
# Started at installation (1), stopped at installation and removal (2, 32), deleted at removal (128), waited for.
has("${sc}" "Service${T}zarnk7ia-service${T}163${T}${T}1${T}Agent" ok)
expect(ok "the service is not started, stopped and removed with the package: ${sc}")

table(Directory dirs)
has("${dirs}" "INSTALLDIR${T}ProgramFiles64Folder${T}Ostrinda K7" ok)
expect(ok "the programs do not go to Program Files\\Ostrinda K7: ${dirs}")
table(File files)
foreach(f zarnk7ia-service.exe k7-service.exe k7-provision.exe k7-signin.exe k7-status.exe k7-sysinfo.exe
          upgrade_publisher.pem)
  set(found FALSE)
  foreach(row IN LISTS files)
    string(REPLACE "\t" ";" cols "${row}")
    list(GET cols 2 name)
    if(name STREQUAL f)
      set(found TRUE)
    endif()
  endforeach()
  expect(found "the package does not carry ${f}")
endforeach()

table(Property props)
has("${props}" "ProductVersion${T}${VERSION}" ok)
expect(ok "the product version is not ${VERSION}")
# An older version of the same upgrade code is found and removed; a newer one refuses this.
table(Upgrade up)
set(older FALSE)
foreach(row IN LISTS up)
  if(row MATCHES "^[{][0-9A-F-]+[}]${T}${T}${VERSION}${T}${T}1${T}${T}WIX_UPGRADE_DETECTED$")
    set(older TRUE)
  endif()
endforeach()
expect(older "no upgrade rule that replaces an older version: ${up}")
table(InstallExecuteSequence seq)
set(removes_first FALSE)
foreach(row IN LISTS seq)
  if(row MATCHES "^RemoveExistingProducts${T}${T}1[4-5][0-9][0-9]$")
    set(removes_first TRUE)
  endif()
endforeach()
expect(removes_first "the older version is not removed before the new one is installed")

# The installation's own steps as the local system: once the installation is complete
# (3602: a program of the package, a commit step, not impersonated), and at removal
# inside the transaction (3090: deferred, not impersonated).
table(CustomAction ca)
has("${ca}" "Configure${T}3602${T}ServiceTool${T}configure --data-folder --publisher \"[#Publisher]\"${T}" ok)
expect(ok "no configuration step (quoted path, preshutdown, restart on failure, private data folder): ${ca}")
has("${ca}" "RemoveData${T}3090${T}ServiceTool${T}remove-data${T}" ok)
expect(ok "no step that removes the data folder when asked: ${ca}")
set(keeps FALSE)
foreach(row IN LISTS seq)
  if(row MATCHES "^RemoveData${T}REMOVE=\"ALL\" AND REMOVEDATA=\"1\" AND NOT UPGRADINGPRODUCTCODE${T}")
    set(keeps TRUE)
  endif()
endforeach()
expect(keeps "the data folder is not kept on uninstall unless REMOVEDATA=1")

# Signed: the package and each program, by the build's publisher.
foreach(f ${MSI} ${PROGRAMS})
  execute_process(COMMAND osslsigncode verify -in ${f} -CAfile ${SIGNER} OUTPUT_VARIABLE out ERROR_VARIABLE err
                  RESULT_VARIABLE rc)
  set(verified FALSE)
  if(rc EQUAL 0)
    set(verified TRUE)
  endif()
  expect(verified "${f} carries no valid signature by ${SIGNER}: ${out}${err}")
endforeach()

if(failed)
  message(FATAL_ERROR "${failed}")
endif()
message(STATUS "${MSI}: the service, the programs, the upgrade rule, the installation's steps and the signatures")
