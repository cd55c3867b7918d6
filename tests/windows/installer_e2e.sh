#!/usr/bin/env bash
# The agent's installer packages end to end under Wine, in a prefix of their own.
#
# The production package: installed with msiexec (the programs under Program Files, the
# service started with the system as the local system, its path quoted, its preshutdown
# time-out and restart on failure, the data folder made with the publisher's
# certificate in it), removed again (the service and the programs go, the data folder
# stays), and removed with REMOVEDATA=1 (the data folder goes too).
#
# The self-upgrade loop, with the test packages (the test build of the agent under the
# production program's name, as version N and as version N+1: Wine has no disk behind
# its volumes, see e2e.sh): N installed, provisioned, approved, alice signs in; the
# directory simulator orders N+1, served over loopback HTTPS, first unsigned and then
# signed by another publisher (the agent refuses both and reports it, and stays N), then
# as the publisher signed it: the agent downloads it, checks its MD5 and signatures and
# starts msiexec, which replaces the running agent; the service comes back as N+1 (its
# start-up log and its systemInfo say so) and alice signs in again. An msiexec.exe planted
# first on the machine's PATH must never have run.
#
# Skipped, with the reason, where Wine cannot show it (docs/platform-windows.md lists the
# checks for a real Windows machine): the failure actions, which Wine's service manager
# does not keep, and the package's provisioning step, which needs the system disk's serial.
#
#   K7_WIN_BUILD_DIR    the Windows build folder (default build-windows); its packages
#                       are made by the build (packaging/windows)
#   K7_LINUX_BUILD_DIR  a Linux build folder holding the simulator (default build)
# Exit status 0 when no step failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
win="${K7_WIN_BUILD_DIR:-build-windows}"
lin="${K7_LINUX_BUILD_DIR:-build}"
tag=installer
# shellcheck source=tests/windows/e2e_common.sh
. tests/windows/e2e_common.sh

pkg="$win/packaging/windows"
version_n=$(sed -n 's/.*kAgentVersion = "\([^"]*\)".*/\1/p' lib/auto_update/auto_update.h)
version_next=$(sed -n 's/^K7_UPGRADE_TEST_VERSION:STRING=//p' "$win/CMakeCache.txt")
msi_version() { sed 's/^\([0-9]*\)\.\([0-9]*\)\.[0-9]*-0*\([0-9]*\)$/\1.\2.\3/' <<<"$1"; }
build_number() { sed 's/.*-0*//' <<<"$1"; }
production="$pkg/ostrinda-k7-agent-$(msi_version "$version_n").msi"
test_n="$pkg/k7-agent-e2e-TEST-$(msi_version "$version_n").msi"
test_next="$pkg/k7-agent-e2e-TEST-$(msi_version "$version_next").msi"
unsigned_next="$pkg/stage/k7-agent-e2e-TEST-$(msi_version "$version_next")/unsigned.msi"
for f in "$production" "$test_n" "$test_next" "$test_next.sig" "$unsigned_next"; do
  [ -f "$f" ] || cmake --build "$win" --target windows-installer windows-test-installers
done
publisher="$pkg/test-publisher/publisher"

programs=(zarnk7ia-service.exe k7-service.exe k7-provision.exe k7-signin.exe k7-status.exe k7-sysinfo.exe)
# Wine hands its services another common application data folder (C:\users\Public)
# than its other programs (C:\ProgramData): msiexec, whose steps make the data folder,
# runs with the services' one, as it does when the agent starts it for an upgrade (on
# Windows both are C:\ProgramData). The arguments hold no blanks.
msiexec() { "$wine" cmd /c "set ProgramData=$svc_programdata&& C:\windows\system32\msiexec.exe $*"; }
# prefix_processes TEXT: the command lines of this prefix's processes holding TEXT
# (Wine's programs keep WINEPREFIX in their environment).
prefix_processes() {
  local p cmd
  for p in /proc/[0-9]*; do
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "$p/environ" 2>/dev/null || continue
    cmd=$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null) || continue
    case "$cmd" in *"$1"*) echo "$cmd" ;; esac
  done
}
# waitgone TEXT SECONDS: until no process of this prefix holds TEXT.
waitgone() {
  for _ in $(seq $(($2 * 10))); do
    [ -z "$(prefix_processes "$1")" ] && return 0
    sleep 0.1
  done
  return 1
}
installed() { echo "$WINEPREFIX/drive_c/Program Files/Ostrinda K7/$1"; }
tool() { "$wine" 'C:\Program Files\Ostrinda K7\k7-service.exe' "$@"; }
service_reg() { "$wine" reg query 'HKLM\System\CurrentControlSet\Services\zarnk7ia-service' 2>&1 | tr -d '\r'; }

# A planted msiexec.exe first on the machine's PATH, as a user-writable folder there
# would hold one: the agent must start the system folder's. The planted one (the
# process tests' helper) writes its arguments to $work/planted-ran when it runs.
planted="$root/$win/wineprefix-installer/drive_c/k7-planted"
mkdir -p "$planted"
cp "$win/tests/windows/process_helper.exe" "$planted/msiexec.exe"
path_first='C:\k7-planted'
machine_env=("K7_ECHO_OUT=$(winpath "$work/planted-ran")")
boot_prefix "$root/$win/wineprefix-installer"
# An earlier run cut short may have left a package installed in this prefix.
for p in "$test_next" "$test_n" "$production"; do msiexec /x "$(winpath "$p")" /qn REMOVEDATA=1 >/dev/null 2>&1 || true; done

# ---- the production package ----
if msiexec /i "$(winpath "$production")" /qn /l*v "$(winpath "$work/install.log")"; then
  say "ok $(basename "$production") installed"
else
  fail "msiexec /i $(basename "$production"): exit $?"
fi
for p in "${programs[@]}" upgrade_publisher.pem; do
  [ -f "$(installed "$p")" ] || fail "$p is not under Program Files\\Ostrinda K7"
done
reg=$(service_reg)
grep -qF 'ImagePath    REG_SZ    "C:\Program Files\Ostrinda K7\zarnk7ia-service.exe"' <<<"$reg" ||
  fail "the service's path is not the quoted program: $reg"
grep -q 'Start    REG_DWORD    0x2$' <<<"$reg" || fail "not started with the system: $reg"
grep -q 'ObjectName    REG_SZ    LocalSystem$' <<<"$reg" || fail "not the local system: $reg"
grep -q 'DisplayName    REG_SZ    Ostrinda K7 Identity Agent Service$' <<<"$reg" || fail "display name: $reg"
grep -q 'PreshutdownTimeout    REG_DWORD    0x2710$' <<<"$reg" || fail "preshutdown time-out not 10 s: $reg"
[ "$failed" = 0 ] && say "ok the service: quoted path, auto start, local system, preshutdown 10 s"
# The restart after a failure, where Windows keeps it: a reset period of one day, three
# restarts after 5 s, 30 s and 60 s (SERVICE_FAILURE_ACTIONS as the manager stores it).
if grep -q 'FailureActions' <<<"$reg"; then
  grep -qi 'FailureActions    REG_BINARY    80510100.*010000008813000001000000307500000100000060EA0000' <<<"$reg" &&
    say "ok restarted after a failure: 5 s, 30 s, 60 s" || fail "the failure actions are not three restarts: $reg"
else
  say "skip the restart after a failure: Wine's service manager keeps no failure actions (check on Windows)"
fi
if [ -d "$data" ] && cmp -s "$data/upgrade_publisher.pem" "$publisher.pem"; then
  say "ok the data folder made, the publisher's certificate in it"
else
  fail "the data folder or its upgrade_publisher.pem is missing: $(ls -la "$data" 2>&1)"
fi
tool status | grep -q running || fail "the service does not run after the installation: $(tool status 2>&1)"
say "skip the package's provisioning step (TENANT, DOMAIN, REGISTRATION): k7-provision collects the system disk's serial, which Wine does not give (\"the volume C: reports no disk extent\"; check on Windows)"

if msiexec /x "$(winpath "$production")" /qn; then say "ok removed"; else fail "msiexec /x: exit $?"; fi
service_removed || fail "the service is still there after the removal"
[ ! -e "$(installed zarnk7ia-service.exe)" ] || fail "the programs are still there after the removal"
[ -d "$data" ] && say "ok the service and the programs went, the data folder stayed" ||
  fail "the data folder went with the programs"
msiexec /i "$(winpath "$production")" /qn || fail "reinstalling: exit $?"
msiexec /x "$(winpath "$production")" /qn REMOVEDATA=1 || fail "removing with REMOVEDATA=1: exit $?"
[ ! -e "$data" ] && say "ok removed with REMOVEDATA=1: the data folder went too" ||
  fail "the data folder stayed despite REMOVEDATA=1"

# ---- the self-upgrade loop ----
start_sim --tls-dir "$work/tls"
# The packages' authority: RSA (Wine's chain engine, which WinHTTP uses, now and then
# fails an ECDSA signature), trusted through the machine's ROOT store after the
# provisioning beside the simulator's.
mkdir -p "$work/www"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/www-ca.key" -subj "/CN=k7 package server authority" \
  -days 2 -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
  -out "$work/www-ca.pem" 2>/dev/null
cat "$work/tls/ca.pem" "$work/www-ca.pem" >"$work/authorities.pem"

msiexec /i "$(winpath "$test_n")" /qn || { fail "msiexec /i $(basename "$test_n"): exit $?"; finish; }
provision "$work/authorities.pem"
# The test agent started at the installation, before the keys were there: again.
tool stop --wait 10 >/dev/null 2>&1 || true
tool start >/dev/null || { fail "start: $(tool status 2>&1)"; finish; }
log="$data/log/service.log"
waitfor "$log" "====== Start service: $version_n ======" 1 30 && say "ok version $version_n installed and running" ||
  fail "no start line of $version_n in $log"
approved && say "ok the directory approved the device" || fail "device status not approved"
waitfor "$log" "Insert 'alice' into db done" 1 30 || fail "the full sync did not store alice"
signin_exe='C:\Program Files\Ostrinda K7\k7-signin.exe'
if signin alice pw-alice; then say "ok alice signed in"; else fail "sign-in: $(cat "$work/signin.out")"; fi
uuid=$(sed -n 's/.*"uuid":"\([^"]*\)".*/\1/p' "$work/registration.json")
[ -n "$uuid" ] || fail "no device in $work/registration.json"

# order NAME: the directory orders version N+1 from $www/NAME.
order() { send "upgrade $uuid 1 0 0 $(build_number "$version_next") $www/$1 $(md5sum <"$work/www/$1" | cut -d' ' -f1)"; }
# refused NAME REASON: the agent refuses the package of NAME, saying REASON, and keeps
# running as N (the directory hears of the refusal with the next activity batch).
refused() {
  local before
  before=$(grep -c "checkSignature failed" "$log" || true)
  order "$1"
  if waitfor "$log" "checkSignature failed" $((before + 1)) 30 && grep "checkSignature failed" "$log" | tail -1 | grep -q "$2"; then
    say "ok $1 refused: $2"
  else
    fail "$1 was not refused with \"$2\": $(grep -E 'getFile|checkSignature|RunInstaller' "$log" | tail -2)"
  fi
  if grep -qF "Start service: $version_next" "$log"; then fail "$1 was installed"; fi
}

# The packages: N+1 unsigned, N+1 signed by another publisher, N+1 as the publisher
# signed it; served over loopback HTTPS (as "localhost": Wine's check of the server's
# name knows no address in a certificate) by k7-e2e-files under Wine.
cp "$unsigned_next" "$work/www/unsigned.msi"
"$root/scripts/sign-installer.sh" new-publisher "$work/stranger" "Not The Publisher"
"$root/scripts/sign-installer.sh" sign "$work/stranger" "$unsigned_next" "$work/www/stranger.msi"
cp "$test_next" "$work/www/next.msi"
cp "$test_next.sig" "$work/www/next.msi.sig"
files=()
for f in "$work"/www/*; do files+=("$(winpath "$f")"); done
/usr/lib/wine/wine64 "$win/tests/windows/k7-e2e-files.exe" "$(winpath "$work/www-ca.pem")" \
  "$(winpath "$work/www-ca.key")" "$(winpath "$work/www.port")" "${files[@]}" >"$work/www.out" 2>&1 &
cleanup_pids+=($!)
for _ in $(seq 100); do
  [ -s "$work/www.port" ] && break
  sleep 0.1
done
www="https://localhost:$(tr -d '\r\n' <"$work/www.port" 2>/dev/null)"
[ -s "$work/www.port" ] || { fail "the package server did not start: $(cat "$work/www.out")"; finish; }

refused unsigned.msi "carries no Authenticode signature"
refused stranger.msi "is not the publisher's"
tool status | grep -q running || fail "the service stopped after the refusals"

# The publisher's package: downloaded, checked, installed by msiexec in place of N.
order next.msi
if waitfor "$log" "====== Start service: $version_next ======" 1 120; then
  say "ok the service came back as $version_next (msiexec replaced the running agent)"
else
  fail "no start line of $version_next in $log within 120 s: $(grep -E 'RunInstaller|deviceUpgrade|refused|failed' "$log" | tail -5)"
fi
grep -q "RunInstaller" "$log" && say "ok the agent started the installer" || fail "the agent never started the installer"
reported=0
for _ in $(seq 300); do
  reported=$(ask "received systemInfo" | { grep -o "agentVersion[^,]*$version_next" || true; } | wc -l)
  [ "$reported" -gt 0 ] && break
  sleep 0.1
done
[ "$reported" -gt 0 ] && say "ok systemInfo reports $version_next" ||
  fail "no systemInfo with $version_next: $(ask "received systemInfo" | tail -c 400)"
# Both refusals reached the directory as activities (with the next batch).
heard=0
for _ in $(seq 900); do
  heard=$(ask "received log" | { grep -o "refused the upgrade to build $(build_number "$version_next")" || true; } | wc -l)
  [ "$heard" -ge 2 ] && break
  sleep 0.1
done
[ "$heard" -ge 2 ] && say "ok the directory heard of both refusals" ||
  fail "the directory heard of $heard refusals: $(ask "received log" | tail -c 600)"
approved || fail "device status not approved after the upgrade"
waitfor "$log" "Verifier db ready" 2 30 || fail "the verifier store was not ready after the upgrade"
if signin alice pw-alice; then say "ok alice signed in to $version_next"; else fail "sign-in: $(cat "$work/signin.out")"; fi

[ ! -e "$work/planted-ran" ] && say "ok the msiexec planted on PATH was not run" ||
  fail "the agent ran the msiexec planted on PATH: $(cat "$work/planted-ran")"

# The installer the agent started may still be finishing (it holds the package in the
# installers folder open): the removal waits for it, then takes the data folder too.
if ! waitgone msiexec.exe 60; then
  fail "the installer the agent started still runs after 60 s: $(prefix_processes msiexec.exe)"
fi
rc=0
msiexec /x "$(winpath "$test_next")" /qn REMOVEDATA=1 /l*v "$(winpath "$work/remove.log")" >/dev/null 2>&1 || rc=$?
if [ "$rc" = 0 ] && service_removed && [ ! -e "$data" ]; then
  say "ok the upgraded package removed, the service and the data folder with it"
else
  fail "removing the upgraded package: exit $rc, see $work/remove.log"
fi
finish
