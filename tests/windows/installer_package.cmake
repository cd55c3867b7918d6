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

# The installation's own steps as the local system inside the transaction (3090: a
# program of the package, deferred, not impersonated), each where its files and the
# service are: the configuration and the provisioning after the service is installed and
# before it starts, the data folder's removal after the service stopped and before the
# programs go. Windows runs no deferred step placed outside InstallInitialize ...
# InstallFinalize.
table(CustomAction ca)
has("${ca}" "Configure${T}3090${T}ServiceTool${T}configure --data-folder --publisher \"[#Publisher]\"${T}" ok)
expect(ok "no configuration step (quoted path, preshutdown, restart on failure, private data folder): ${ca}")
has("${ca}" "Provision${T}3090${T}Provision${T}--tenant \"[TENANT]\" --domain \"[DOMAIN]\" --registration \"[REGISTRATION]\"${T}" ok)
expect(ok "no provisioning step: ${ca}")
foreach(row IN LISTS seq)
  string(REPLACE "\t" ";" cols "${row}")
  list(GET cols 0 action)
  list(GET cols 2 at_${action})
endforeach()
# step, the actions it must follow, the actions it must precede
# The older version's removal inside the new one's transaction (after InstallInitialize):
# placed before it, the removal is a transaction of its own, and a failed installation
# leaves neither version.
set(placements
  "RemoveExistingProducts|InstallInitialize|InstallFiles InstallServices InstallFinalize"
  "Configure|InstallInitialize InstallFiles InstallServices|StartServices InstallFinalize"
  "Provision|InstallInitialize InstallFiles Configure|StartServices InstallFinalize"
  "RemoveData|InstallInitialize StopServices|RemoveFiles InstallFinalize")
foreach(p IN LISTS placements)
  string(REPLACE "|" ";" p "${p}")
  list(GET p 0 step)
  list(GET p 1 after)
  list(GET p 2 before)
  string(REPLACE " " ";" after "${after}")
  string(REPLACE " " ";" before "${before}")
  set(placed TRUE)
  if(NOT DEFINED at_${step})
    set(placed FALSE)
  endif()
  foreach(a IN LISTS after)
    if(NOT DEFINED at_${a} OR NOT at_${step} GREATER at_${a})
      set(placed FALSE)
    endif()
  endforeach()
  foreach(b IN LISTS before)
    if(NOT DEFINED at_${b} OR NOT at_${step} LESS at_${b})
      set(placed FALSE)
    endif()
  endforeach()
  expect(placed "${step} (at ${at_${step}}) is not after ${after} and before ${before}: ${seq}")
endforeach()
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
