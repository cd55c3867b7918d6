# What the end-to-end runs under Wine share (sourced by e2e.sh and installer_e2e.sh):
# step reports, Wine programs with a time limit, a Wine prefix of the run's own booted
# with the service's machine environment, the Linux directory simulator on loopback and
# waits on the agent's log. Expects `root`, `win` (the Windows build folder), `lin` (the
# Linux build folder) and `tag` (the run's name in its reports) to be set.

began=$SECONDS
failed=0
say() { echo "$tag [$((SECONDS - began)) s]: $*"; }
fail() {
  say "FAIL $*"
  failed=1
}

# Every Wine program is given a time limit: one whose Wine server went away would wait
# for its answers forever.
wine_run() { timeout -k 5 120 /usr/lib/wine/wine64 "$@"; }
wine=wine_run
winpath() { echo "Z:$(realpath -m "$1" | tr / '\\')"; }

# The directory simulator, built when missing (the plain pass of scripts/test.sh leaves it).
sim="$lin/tools/directory_sim/k7-directory-sim"
if [ ! -x "$sim" ]; then
  [ -f "$lin/CMakeCache.txt" ] || cmake -S . -B "$lin" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$lin" --target k7-directory-sim
fi

work=$(mktemp -d "/tmp/k7-win-$tag.XXXXXX")
machine_env=()
sim_pid=""
cleanup_pids=()
booted=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  for p in "${cleanup_pids[@]}"; do kill "$p" 2>/dev/null; done
  # Only the run's own prefix: before boot_prefix, WINEPREFIX is the caller's.
  if [ -n "$booted" ]; then /usr/lib/wine/wineserver -k 2>/dev/null || true; fi
}
trap cleanup EXIT

# start_sim ARGS...: the simulator on a free loopback port with the users alice and bob;
# sets `domain` and `send` talks to its control socket.
start_sim() {
  "$sim" --tenant "tenant-$tag" --port 0 --control "$work/control.sock" "$@" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 100); do
    grep -q "control socket" "$work/sim.out" 2>/dev/null && break
    sleep 0.1
  done
  local port
  port=$(sed -n 's|^serving tenant .* on wss://[^:]*:\([0-9]*\)/.*|\1|p' "$work/sim.out")
  [ -n "$port" ] || { cat "$work/sim.out"; fail "the directory simulator did not start"; exit 1; }
  domain="127.0.0.1:$port"
  send "add-user alice pw-alice administrator"
  send "add-user bob pw-bob general"
  say "ok directory simulator on $domain"
}
send() { "$sim" --control "$work/control.sock" --send "$1" >/dev/null; }
ask() { "$sim" --control "$work/control.sock" --send "$1"; }

# boot_prefix PREFIX: a Wine prefix of the run's own, booted with the sandbox computer in
# the machine's environment (the service manager hands a service the machine's
# environment as it was when services.exe started), its server persistent for the run.
# Sets `svc_programdata` (the common application data folder as services get it: Wine's
# differs from the one its other programs get) and `data` (the agent's data folder).
# The caller may name more of the machine's environment: `machine_env` (NAME=VALUE
# entries) and `path_first` (a folder put first on the machine's PATH).
boot_prefix() {
  export WINEPREFIX="$1" WINEDEBUG=-all DISPLAY=
  booted=1
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  /usr/lib/wine/wineserver -w 2>/dev/null || true
  /usr/lib/wine/wineserver -p
  "$wine" wineboot >/dev/null 2>&1 || true
  local envkey='HKLM\System\CurrentControlSet\Control\Session Manager\Environment' setting path
  "$wine" reg add "$envkey" /v K7_ACCOUNTS /t REG_SZ /d "sandbox:$(winpath "$work/accounts.json")" /f >/dev/null
  for setting in "${machine_env[@]}"; do
    "$wine" reg add "$envkey" /v "${setting%%=*}" /t REG_SZ /d "${setting#*=}" /f >/dev/null
  done
  if [ -n "${path_first:-}" ]; then
    path=$("$wine" reg query "$envkey" /v PATH | tr -d '\r' | sed -n 's/^ *PATH *REG_[A-Z_]*SZ *//p')
    [ -n "$path" ] || { fail "no PATH in the machine's environment"; exit 1; }
    case "$path" in
      "$path_first;"*) ;;  # an earlier run's
      *) "$wine" reg add "$envkey" /v PATH /t REG_EXPAND_SZ /d "$path_first;$path" /f >/dev/null ;;
    esac
  fi
  /usr/lib/wine/wineserver -k
  /usr/lib/wine/wineserver -w
  /usr/lib/wine/wineserver -p
  "$wine" wineboot >/dev/null 2>&1 || true
  say "ok Wine prefix booted with the service's environment"
  "$wine" sc create k7-e2e-env binPath= "C:\\windows\\system32\\cmd.exe /c set > $(winpath "$work/service-env.txt")" \
    >/dev/null
  "$wine" sc start k7-e2e-env >/dev/null 2>&1 || true
  for _ in $(seq 100); do
    grep -qi '^ProgramData=' "$work/service-env.txt" 2>/dev/null && break
    sleep 0.1
  done
  "$wine" sc delete k7-e2e-env >/dev/null
  svc_programdata=$(grep -i '^ProgramData=' "$work/service-env.txt" | head -1 | cut -d= -f2- | tr -d '\r')
  [ -n "$svc_programdata" ] || { fail "no ProgramData in a service's environment"; exit 1; }
  local programdata
  programdata=$("$wine" winepath -u "$svc_programdata" 2>/dev/null | tr -d '\r')
  data="$programdata/Ostrinda/K7IdentityAgent"
  rm -rf "$data"  # an earlier run's, in this prefix of the run's own
  say "ok services get ProgramData=$svc_programdata"
}

# provision [AUTHORITY.pem]: the installation side for the test machine (k7-e2e-provision):
# data folder, keys, first signature, sandbox accounts, the authority in the machine's
# ROOT store; the device registered with the simulator.
provision() {
  "$wine" "$win/tests/windows/k7-e2e-provision.exe" "$svc_programdata" "tenant-$tag" "$domain" \
    "$(winpath "$work/registration.json")" "$(winpath "$work/accounts.json")" "$(winpath "$1")" \
    >"$work/provision.out" 2>&1 ||
    { fail "provisioning: $(cat "$work/provision.out")"; exit 1; }
  send "register $work/registration.json"
  say "ok data folder provisioned, the directory's authority in the machine's ROOT store, device registered"
}

# waitfor FILE TEXT COUNT SECONDS: until TEXT stands COUNT times in FILE.
waitfor() {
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

# signin USER PASSWORD: a sign-in over the agent's pipe with k7-signin (the one in
# `signin_exe`, default the build's); its output in $work/signin.out.
signin() {
  printf '%s\n' "$2" | "$wine" "${signin_exe:-$win/tools/signin/k7-signin.exe}" --user "$1" auth >"$work/signin.out" 2>&1
}

# service_removed: the manager deletes a service once its last handle is closed; true
# once `tool status` no longer finds it (within 10 s).
service_removed() {
  for _ in $(seq 50); do
    tool status >/dev/null 2>&1 || return 0
    sleep 0.2
  done
  return 1
}

# finish: the run's outcome; files kept when a step failed.
finish() {
  if [ "$failed" = 0 ]; then
    rm -rf "$work"
    say "passed"
    exit 0
  fi
  cp -r "$data/log" "$work/agent-log" 2>/dev/null || true
  say "failed; files kept in $work (the agent's log in agent-log)"
  exit 1
}
