#!/usr/bin/env bash
# The agent end to end under Wine: the Windows agent installed as a service in Wine's
# service control manager (k7-service), started, its data folder provisioned by the
# Windows installation side (k7-e2e-provision), the Linux directory simulator on
# loopback, a directory user signed in over the named pipe with the Windows k7-signin,
# and the service stopped within 5 s and removed. Every step is checked; a step the
# Windows build cannot reach yet is reported as SKIP with the reason, and the steps
# that do not depend on it still run.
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
wine=/usr/lib/wine/wine64
began=$SECONDS

say() { echo "e2e [$((SECONDS - began)) s]: $*"; }
fail() {
  say "FAIL $*"
  failed=1
}
skipped=()
skip() {
  say "SKIP $*"
  skipped+=("$*")
}
failed=0

# The programs: built when missing (scripts/windows-test.sh has built them all).
win_programs=(main/zarnk7ia-service.exe tools/service_install/k7-service.exe tools/signin/k7-signin.exe
  tests/windows/k7-e2e-provision.exe)
for p in "${win_programs[@]}"; do
  if [ ! -f "$win/$p" ]; then
    cmake --build "$win" --target zarnk7ia-service k7-service k7-signin k7-e2e-provision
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
cp "$win/main/zarnk7ia-service.exe" "$win/tools/service_install/k7-service.exe" "$install_dir/"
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

# The machine's environment for the service: its data folder, the sandbox computer
# (no real account is touched) and the simulator's authority.
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
/usr/lib/wine/wineserver -p
"$wine" wineboot >/dev/null 2>&1 || true
envkey='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
setenv_machine() { "$wine" reg add "$envkey" /v "$1" /t REG_SZ /d "$2" /f >/dev/null; }
setenv_machine K7_ACCOUNTS "sandbox:$(winpath "$work/accounts.json")"
setenv_machine SSL_CERT_FILE "$(winpath "$work/ca.pem")"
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
provisioned=0
rc=0
"$wine" "$win/tests/windows/k7-e2e-provision.exe" "$svc_programdata" tenant-e2e "$domain" \
  "$(winpath "$work/registration.json")" "$(winpath "$work/accounts.json")" >"$work/provision.out" 2>&1 || rc=$?
reason=$(grep -v '^time=' "$work/provision.out" | tail -1 | tr -d '\r')
case $rc in
  0)
    send "register $work/registration.json"
    provisioned=1
    say "ok data folder provisioned, device registered"
    ;;
  3) skip "the device's keys: $reason (configuration, tenant, domain and status written)" ;;
  *) fail "provisioning: $(cat "$work/provision.out")"; exit 1 ;;
esac

# Installed and started through the service control manager.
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
waitfor() { # file text seconds
  for _ in $(seq $(($3 * 10))); do
    grep -qF "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
if waitfor "$log" "====== Start service: 1.0.0-00302 ======" 20; then
  say "ok the agent's start-up sequence runs under the service manager"
else
  fail "no start line in $log"
fi

if [ "$provisioned" = 1 ]; then
  status_ok=0
  for _ in $(seq 300); do
    [ "$(cat "$data/device_status" 2>/dev/null)" = approved ] && status_ok=1 && break
    sleep 0.1
  done
  if [ "$status_ok" = 1 ]; then say "ok the directory approved the device"; else fail "device status not approved"; fi
  signin() { printf '%s\n' "$2" | "$wine" "$win/tools/signin/k7-signin.exe" --user "$1" auth >"$work/signin.out" 2>&1; }
  if signin alice pw-alice; then say "ok alice signed in over the named pipe"; else fail "sign-in: $(cat "$work/signin.out")"; fi
  rc=0
  signin alice wrong-password || rc=$?
  [ "$rc" = 1 ] && say "ok a wrong password is refused" || fail "a wrong password: exit $rc, $(cat "$work/signin.out")"
else
  # How far the agent's start got, from its own log: without keys it ends at the first
  # step that needs them, before the sign-in pipe is served.
  waitfor "$log" "failed" 10 || true
  reached=$(grep -o 'msg="[^"]*failed[^"]*"' "$log" 2>/dev/null | head -1 || true)
  if "$wine" "$win/tools/signin/k7-signin.exe" --timeout 2 check-websocket >"$work/signin.out" 2>&1; then
    fail "the pipe answered although the agent has no keys: $(cat "$work/signin.out")"
  fi
  skip "sign-in over the named pipe: the agent's start-up ends early on this Windows build (${reached:-no failure logged})"
fi

# Stopped by the service manager within the agent's 5 s bound.
t0=$(date +%s%N)
if tool stop --wait 10 >"$work/stop.out" 2>&1; then
  ms=$((($(date +%s%N) - t0) / 1000000))
  if [ "$ms" -le 5000 ]; then say "ok stopped in $ms ms, exit code 0"; else fail "the stop took $ms ms"; fi
else
  fail "stop: $(cat "$work/stop.out")"
fi
waitfor "$log" "====== Stop service: 1.0.0-00302 ======" 5 && say "ok the stop sequence ran" || fail "no stop line in $log"
tool uninstall >/dev/null 2>&1 || fail "uninstall"
if tool status >/dev/null 2>&1; then fail "the service is still there after uninstall"; else say "ok service removed"; fi

if [ "$failed" = 0 ]; then
  rm -rf "$work"
  if [ ${#skipped[@]} -gt 0 ]; then
    say "passed, with ${#skipped[@]} step(s) skipped:"
    printf '  - %s\n' "${skipped[@]}"
  else
    say "passed"
  fi
  exit 0
fi
say "failed; files kept in $work"
exit 1
