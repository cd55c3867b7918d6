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
# Every Wine program is given a time limit: one whose Wine server went away would wait
# for its answers forever.
wine_run() { timeout -k 5 120 /usr/lib/wine/wine64 "$@"; }
wine=wine_run
began=$SECONDS

say() { echo "e2e [$((SECONDS - began)) s]: $*"; }
fail() {
  say "FAIL $*"
  failed=1
}
failed=0

# The programs: built when missing (scripts/windows-test.sh has built them all).
win_programs=(tests/windows/k7-e2e-agent.exe tools/service_install/k7-service.exe tools/signin/k7-signin.exe
  tests/windows/k7-e2e-provision.exe)
for p in "${win_programs[@]}"; do
  if [ ! -f "$win/$p" ]; then
    cmake --build "$win" --target k7-e2e-agent k7-service k7-signin k7-e2e-provision
    break
  fi
done
sim="$lin/tools/directory_sim/k7-directory-sim"
if [ ! -x "$sim" ]; then
  [ -f "$lin/CMakeCache.txt" ] || cmake -S . -B "$lin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$lin" --target k7-directory-sim
fi

work=$(mktemp -d /tmp/k7-win-e2e.XXXXXX)
winpath() { echo "Z:$(realpath -m "$1" | tr / '\\')"; }
# A prefix of its own: the service manager hands a service the machine's environment
# as it was when services.exe started, so the agent's settings go into the registry
# before the prefix boots.
export WINEPREFIX="$root/$win/wineprefix-e2e" WINEDEBUG=-all DISPLAY=
mkdir -p "$WINEPREFIX"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  /usr/lib/wine/wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# The agent installed where Windows installs programs: a path with blanks.
install_dir="$work/Program Files/Ostrinda K7"
mkdir -p "$install_dir"
cp "$win/tests/windows/k7-e2e-agent.exe" "$install_dir/zarnk7ia-service.exe"
cp "$win/tools/service_install/k7-service.exe" "$install_dir/"
tool() { "$wine" "$install_dir/k7-service.exe" "$@"; }

# The directory simulator on loopback.
"$sim" --tenant tenant-e2e --port 0 --ca-out "$work/ca.pem" --control "$work/control.sock" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q "control socket" "$work/sim.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's|^serving tenant .* on wss://[^:]*:\([0-9]*\)/.*|\1|p' "$work/sim.out")
[ -n "$port" ] || { cat "$work/sim.out"; fail "the directory simulator did not start"; exit 1; }
domain="127.0.0.1:$port"
send() { "$sim" --control "$work/control.sock" --send "$1" >/dev/null; }
send "add-user alice pw-alice administrator"
send "add-user bob pw-bob general"
say "ok directory simulator on $domain"

# The machine's environment for the service: the sandbox computer (no real account is
# touched). The simulator's authority goes into the machine's trusted roots (below).
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
/usr/lib/wine/wineserver -p
"$wine" wineboot >/dev/null 2>&1 || true
envkey='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
setenv_machine() { "$wine" reg add "$envkey" /v "$1" /t REG_SZ /d "$2" /f >/dev/null; }
setenv_machine K7_ACCOUNTS "sandbox:$(winpath "$work/accounts.json")"
/usr/lib/wine/wineserver -k
/usr/lib/wine/wineserver -w
/usr/lib/wine/wineserver -p
"$wine" wineboot >/dev/null 2>&1 || true
say "ok Wine prefix booted with the service's environment"

# The common application data folder as the service manager gives it to its services
# (Wine's differs from the one its other programs get), read by a service of its own.
"$wine" sc create k7-e2e-env binPath= "C:\\windows\\system32\\cmd.exe /c set > $(winpath "$work/service-env.txt")" >/dev/null
"$wine" sc start k7-e2e-env >/dev/null 2>&1 || true
for _ in $(seq 100); do
  grep -qi '^ProgramData=' "$work/service-env.txt" 2>/dev/null && break
  sleep 0.1
done
"$wine" sc delete k7-e2e-env >/dev/null
svc_programdata=$(grep -i '^ProgramData=' "$work/service-env.txt" | head -1 | cut -d= -f2- | tr -d '\r')
[ -n "$svc_programdata" ] || { fail "no ProgramData in a service's environment"; exit 1; }
programdata=$("$wine" winepath -u "$svc_programdata" 2>/dev/null | tr -d '\r')
data="$programdata/Ostrinda/K7IdentityAgent"
rm -rf "$data"  # an earlier run's, in this prefix of the test's own
say "ok services get ProgramData=$svc_programdata"

# The installation side: data folder, keys, first signature, sandbox accounts.
"$wine" "$win/tests/windows/k7-e2e-provision.exe" "$svc_programdata" tenant-e2e "$domain" \
  "$(winpath "$work/registration.json")" "$(winpath "$work/accounts.json")" "$(winpath "$work/ca.pem")" \
  >"$work/provision.out" 2>&1 ||
  { fail "provisioning: $(cat "$work/provision.out")"; exit 1; }
send "register $work/registration.json"
say "ok data folder provisioned, the directory's authority in the machine's ROOT store, device registered"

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
waitfor() { # file text count seconds: until the text stands count times in the file
  for _ in $(seq $(($4 * 10))); do
    [ "$(grep -cF "$2" "$1" 2>/dev/null)" -ge "$3" ] && return 0
    sleep 0.1
  done
  return 1
}
approved() {
  for _ in $(seq 300); do
    [ "$(cat "$data/device_status" 2>/dev/null)" = approved ] && return 0
    sleep 0.1
  done
  return 1
}
signin() { printf '%s\n' "$2" | "$wine" "$win/tools/signin/k7-signin.exe" --user "$1" auth >"$work/signin.out" 2>&1; }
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
# The manager deletes a service once its last handle is closed: give it a moment.
gone=0
for _ in $(seq 50); do
  if ! tool status >/dev/null 2>&1; then gone=1; break; fi
  sleep 0.2
done
[ "$gone" = 1 ] && say "ok service removed" || fail "the service is still there 10 s after uninstall"

if [ "$failed" = 0 ]; then
  rm -rf "$work"
  say "passed"
  exit 0
fi
cp -r "$data/log" "$work/agent-log" 2>/dev/null || true
say "failed; files kept in $work (the agent's log in agent-log)"
exit 1
