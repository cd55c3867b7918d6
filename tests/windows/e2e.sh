#!/usr/bin/env bash
# The agent end to end under Wine: the Windows agent installed as a service in Wine's
# service control manager (k7-service), started, its data folder provisioned by the
# Windows installation side (k7-e2e-provision), the Linux directory simulator on
# loopback, the first full sync, directory users signed in over the named pipe with the
# Windows k7-signin (and a wrong password refused), a restart on the stored device
# signature, and the service stopped within 5 s and removed. Every step is checked.
#
# Wine has no disk behind its volumes, so the agent and the installation side are the
# test builds k7-e2e-agent and k7-e2e-provision: the production code with the system
# volume's serial number standing in for its disk's (tests/windows/wine_system_disk.cpp).
#
#   K7_WIN_BUILD_DIR    the Windows build folder (default build-windows)
#   K7_LINUX_BUILD_DIR  a Linux build folder holding the simulator (default build, the
#                       folder scripts/test.sh's plain pass leaves); the simulator is
#                       built there when missing
# Exit status 0 when no step failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
win="${K7_WIN_BUILD_DIR:-build-windows}"
lin="${K7_LINUX_BUILD_DIR:-build}"
tag=e2e
# shellcheck source=tests/windows/e2e_common.sh
. tests/windows/e2e_common.sh

# The programs: built when missing (scripts/windows-test.sh has built them all).
win_programs=(tests/windows/k7-e2e-agent.exe tools/service_install/k7-service.exe tools/signin/k7-signin.exe
  tests/windows/k7-e2e-provision.exe)
for p in "${win_programs[@]}"; do
  if [ ! -f "$win/$p" ]; then
    cmake --build "$win" --target k7-e2e-agent k7-service k7-signin k7-e2e-provision
    break
  fi
done

# The agent installed where Windows installs programs: a path with blanks.
install_dir="$work/Program Files/Ostrinda K7"
mkdir -p "$install_dir"
cp "$win/tests/windows/k7-e2e-agent.exe" "$install_dir/zarnk7ia-service.exe"
cp "$win/tools/service_install/k7-service.exe" "$install_dir/"
tool() { "$wine" "$install_dir/k7-service.exe" "$@"; }

start_sim --ca-out "$work/ca.pem"
boot_prefix "$root/$win/wineprefix-e2e"
provision "$work/ca.pem"

# Installed and started through the service control manager (an earlier run cut short
# may have left its service in this prefix).
tool status >/dev/null 2>&1 && tool uninstall >/dev/null 2>&1
tool install >"$work/install.out" 2>&1 || { cat "$work/install.out"; fail "install"; exit 1; }
grep -q "\"$(winpath "$install_dir/zarnk7ia-service.exe" | sed 's/\\/\\\\/g')\"" "$work/install.out" ||
  fail "the service's command line is not the quoted program path: $(cat "$work/install.out")"
"$wine" reg query 'HKLM\System\CurrentControlSet\Services\zarnk7ia-service' >"$work/service.reg" 2>&1
grep -q 'DisplayName.*Ostrinda K7 Identity Agent Service' "$work/service.reg" || fail "display name"
grep -q 'Description.*Ostrinda K7 Identity Agent Service' "$work/service.reg" || fail "description"
grep -q 'Start.*0x2' "$work/service.reg" || fail "not started with the system"
tool start >"$work/start.out" 2>&1 || { cat "$work/start.out"; fail "start"; exit 1; }
say "ok service installed and running: $(cat "$work/start.out")"

log="$data/log/service.log"
started="====== Start service: 1.0.0-00302 ======"
stopped="====== Stop service: 1.0.0-00302 ======"
# Stopped by the service manager within the agent's 5 s bound; $1: how many stops the
# log holds by then.
stop_service() {
  local t0 ms
  t0=$(date +%s%N)
  if tool stop --wait 10 >"$work/stop.out" 2>&1; then
    ms=$((($(date +%s%N) - t0) / 1000000))
    if [ "$ms" -le 5000 ]; then say "ok stopped in $ms ms, exit code 0"; else fail "the stop took $ms ms"; fi
  else
    fail "stop: $(cat "$work/stop.out")"
  fi
  waitfor "$log" "$stopped" "$1" 5 && say "ok the stop sequence ran" || fail "no stop line in $log"
}

waitfor "$log" "$started" 1 20 && say "ok the agent's start-up sequence runs under the service manager" ||
  fail "no start line in $log"
approved && say "ok the directory approved the device" || fail "device status not approved"
# The first full sync brings the users' verifiers from the directory.
if waitfor "$log" "Insert 'alice' into db done" 1 30 && waitfor "$log" "Insert 'bob' into db done" 1 5; then
  say "ok the full sync stored the directory's users"
else
  fail "the full sync did not store alice and bob"
fi
if signin alice pw-alice; then say "ok alice signed in over the named pipe"; else fail "sign-in: $(cat "$work/signin.out")"; fi
rc=0
signin alice wrong-password || rc=$?
[ "$rc" = 1 ] && say "ok a wrong password is refused" || fail "a wrong password: exit $rc, $(cat "$work/signin.out")"
stop_service 1

# Started again: the stored device signature is checked against a fresh one and the
# machine is still the same one; the users come back from the stores and the directory.
signature=$(cat "$data/device_signature" 2>/dev/null || true)
grep -q '"disk_uuids":\["wine-volume-' <<<"$signature" || fail "stored device signature: $signature"
tool start >"$work/start.out" 2>&1 || { cat "$work/start.out"; fail "second start"; exit 1; }
waitfor "$log" "$started" 2 20 && say "ok started again" || fail "no second start line in $log"
# Ready to serve sign-ins from its stores (the signature check lies before this).
waitfor "$log" "Verifier db ready" 2 30 || fail "the verifier store was not ready again"
if [ "$(cat "$data/device_status")" = approved ] && ! grep -q device_signature_changed "$log"; then
  say "ok the device signature still matches"
else
  fail "device status after the restart: $(cat "$data/device_status")"
fi
if signin bob pw-bob; then say "ok bob signed in after the restart"; else fail "sign-in: $(cat "$work/signin.out")"; fi
stop_service 2

tool uninstall >/dev/null 2>&1 || fail "uninstall"
service_removed && say "ok service removed" || fail "the service is still there 10 s after uninstall"
finish
