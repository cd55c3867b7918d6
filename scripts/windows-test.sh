#!/usr/bin/env bash
# The Windows build: cross-compiles the agent, its tools and the portable tests with
# MinGW-w64 and runs the tests under Wine, headless, then the agent end to end and its installer packages with the self-upgrade loop. The
# libraries come from scripts/windows-deps.sh (built once, cached outside the clone).
#   K7_WIN_BUILD_DIR    the build folder (default: build-windows)
#   K7_LINUX_BUILD_DIR  the Linux build holding the directory simulator for the
#                       end-to-end run (default: build)
#   K7_JOBS             parallel build and test jobs (default: nproc)
# Exit status 0 when the tests and both end-to-end runs passed.
set -euo pipefail
cd "$(dirname "$0")/.."
deps=$(scripts/windows-deps.sh | tail -1)
build="${K7_WIN_BUILD_DIR:-build-windows}"
jobs="${K7_JOBS:-$(nproc)}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
say() { echo "windows-test: $*"; }

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DK7_WIN_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DK7_BENCH=OFF "${launcher[@]}"

# One Wine server for the whole build and test run (test discovery runs the programs):
# started per program it would cost seconds for each of hundreds of tests. It runs in
# the foreground as a child of this script, so that its end is seen at once: a Wine
# program whose server has gone waits for its answers forever, and every test still
# running would otherwise sit until its time-out.
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all DISPLAY=
mkdir -p "$WINEPREFIX"
server_pid=
server_gone() { ! kill -0 "$server_pid" 2>/dev/null; }
stop_server() {
  server_gone && return 0
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
trap stop_server EXIT
# Starts the server, Wine's services and the desktop.
start_wine() {
  # Any other server of this prefix ends first: an earlier run's, or one that a Wine
  # program started on its own after the last one ended.
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  /usr/lib/wine/wineserver -w 2>/dev/null || true
  /usr/lib/wine/wineserver64 -f -p &
  server_pid=$!
  # Makes the prefix and starts Wine's own services now, their output going nowhere:
  # the first program would start them otherwise, and they would keep its output open
  # (test discovery then waits for its time-out). Plain wineboot, not "wineboot -i":
  # that one starts a second services.exe beside the first, and each service-manager
  # call then reaches one of the two at random (the service tests install and start
  # services).
  /usr/lib/wine/wine64 wineboot >/dev/null 2>&1 || true
  if server_gone; then
    local status
    wait "$server_pid" && status=0 || status=$?
    say "the Wine server for $WINEPREFIX did not start (exit status $status); is another one serving the prefix?"
    return 1
  fi
  # Wine's desktop, held for the whole run by a program of ours whose output goes
  # nowhere. Otherwise the first test that needs the desktop starts its process
  # (explorer.exe) and hands it its standard error, and CTest, waiting for that output
  # to close, sees the test end only when the desktop does (on two cores: at the test's
  # time-out, every run).
  /usr/lib/wine/wine64 "$build/tests/windows/k7_desktop_holder.exe" </dev/null >/dev/null 2>&1 &
}
cmake --build "$build" -j "$jobs" --target k7_desktop_holder
start_wine || exit 1
cmake --build "$build" -j "$jobs"

# Runs ctest with the given arguments in the build folder while watching the Wine
# server; when the server ends first, the tests are stopped at once with the reason
# and the Windows programs that were still running, and server_ended is set.
server_ended=0
console="$build/Testing/console.log"  # what the last ctest printed
watched_ctest() {
  mkdir -p "$build/Testing"
  (cd "$build" && exec setsid ctest "$@") > >(tee "$console") &
  local ctest_pid=$! status
  while kill -0 "$ctest_pid" 2>/dev/null; do
    if server_gone; then
      wait "$server_pid" && status=0 || status=$?
      server_ended=1
      say "the Wine server for $WINEPREFIX ended during the tests (exit status $status): the Windows"
      say "programs still running can no longer finish; the tests are stopped. Tests still running:"
      running=$(ps -eo args= | grep -F "$PWD/$build/" | grep -F -- '--gtest_filter=' |
        sed 's/.*--gtest_filter=\([^ ]*\).*/  \1/' || true)
      echo "${running:-  (none left)}"
      kill -- "-$ctest_pid" 2>/dev/null || true
      wait "$ctest_pid" 2>/dev/null || true
      return 1
    fi
    sleep 1
  done
  wait "$ctest_pid"
}

# The failed tests of the last run as "number:name", and those among them whose
# program wrote nothing at all: every test program prints its first line as it starts,
# so no output means Wine never ran the program (now and then it fails to start one:
# gone within a fraction of a second, the same test passing when run again).
failed_tests() { cat "$build/Testing/Temporary/LastTestsFailed.log" 2>/dev/null || true; }
never_started() {
  awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name) }
    /^Output:$/ { inout = 1; lines = 0; getline; next }
    /^<end of output>$/ { if (inout && lines == 0) print name; inout = 0; next }
    inout { lines++ }
  ' "$build/Testing/Temporary/LastTest.log" 2>/dev/null || true
}

# After the server ended, from what ctest printed (its own files lose their last
# records when it is stopped): the tests that had not passed, as numbers, and those
# that had failed, as "number:name".
not_passed() {
  comm -23 <(cd "$build" && ctest -N -L windows | sed -n 's/^ *Test *#\([0-9]*\):.*/\1/p' | sort -u) \
    <(sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#([0-9]+): .*(Passed|\*\*\*Skipped) +[0-9.]+ sec$/\1/p' "$console" | sort -u)
}
failed_by_then() {
  grep -vE '\*\*\*Skipped +[0-9.]+ sec$' "$console" |
    sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#([0-9]+): ([^ ]+) .*\*\*\*.*$/\1:\2/p' || true
}

tests_rc=0
watched_ctest -j "$jobs" --output-on-failure -L windows || tests_rc=$?
if [ "$server_ended" = 1 ]; then
  # Wine's own fault (its server has crashed now and then, on a named-pipe test; the
  # programs running as it died fail with it): every test that had not passed runs
  # once more on a new server, one at a time, and each that had failed is named. A second end of the
  # server fails the pass.
  sleep 1  # tee writes the last lines
  mapfile -t rest < <(not_passed)
  mapfile -t failed < <(failed_by_then)
  say "${#rest[@]} test(s) had not passed and run once more, one at a time, on a new server; ${#failed[@]} of them had failed"
  for f in "${failed[@]}"; do say "  ${f#*:}: failed in the run whose server ended"; done
  server_ended=0 tests_rc=0
  start_wine || exit 1
  if [ ${#rest[@]} -gt 0 ]; then
    ids=$(IFS=,; echo "${rest[*]}")
    # One at a time: the crashes came only with many tests at once.
    watched_ctest -j 1 --output-on-failure -I "0,0,0,$ids" || tests_rc=$?
  fi
elif [ "$tests_rc" != 0 ] && ! server_gone; then
  # Only the tests that Wine never started run again; every first-run failure is named.
  mapfile -t failed < <(failed_tests)
  mapfile -t silent < <(never_started)
  retry=()
  say "first run: ${#failed[@]} failed test(s)"
  for f in "${failed[@]}"; do
    num=${f%%:*} name=${f#*:}
    if printf '%s\n' "${silent[@]}" | grep -qxF -- "$name"; then
      say "  $name: Wine did not start its program (no output at all); it runs once more"
      retry+=("$num")
    else
      say "  $name: failed"
    fi
  done
  if [ ${#retry[@]} = ${#failed[@]} ] && [ ${#retry[@]} -gt 0 ]; then
    ids=$(IFS=,; echo "${retry[*]}")
    if watched_ctest -j "$jobs" --output-on-failure -I "0,0,0,$ids"; then tests_rc=0; fi
  fi
fi

# The agent end to end: installed in Wine's service manager, the Linux directory
# simulator (from K7_LINUX_BUILD_DIR, default build) on loopback, a sign-in over the
# named pipe, a restart on the stored device signature, the stop within 5 s. It runs
# in a prefix of its own, with a server of its own.
e2e_rc=0
K7_WIN_BUILD_DIR="$build" tests/windows/e2e.sh || e2e_rc=$?

# The installer packages: the production one installed and removed, the self-upgrade
# loop from version N to N+1 through the agent's own download and msiexec. A prefix and
# a server of its own as well.
installer_rc=0
K7_WIN_BUILD_DIR="$build" tests/windows/installer_e2e.sh || installer_rc=$?

[ "$tests_rc" = 0 ] && say "tests under Wine: passed" || say "tests under Wine: FAILED"
[ "$e2e_rc" = 0 ] && say "end-to-end run: passed" || say "end-to-end run: FAILED"
[ "$installer_rc" = 0 ] && say "installer and self-upgrade run: passed" || say "installer and self-upgrade run: FAILED"
[ "$tests_rc" = 0 ] && [ "$e2e_rc" = 0 ] && [ "$installer_rc" = 0 ]
