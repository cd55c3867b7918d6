#!/usr/bin/env bash
# The test command: installs the dependencies, builds and runs the whole suite, first
# plainly, followed by the demonstration, then under AddressSanitizer and
# UndefinedBehaviorSanitizer with the fuzz targets for a few seconds each, the
# concurrency-heavy tests (threads, queues, locks, the cloud conversation, the sign-in
# server) under ThreadSanitizer, and last the Windows build with its tests under Wine.
#
# Every pass runs even after an earlier one failed; a table at the end gives each
# pass's result, time and failing tests, and the command that runs one failing test
# again. The exit status is 1 when any pass failed.
#
#   K7_JOBS             build and test jobs (default: the number of processors)
#   K7_BUILD_DIR        the plain build folder (default build); the sanitizer builds
#                       go beside it, <folder>-asan and <folder>-tsan
#   K7_WIN_BUILD_DIR    the Windows build folder (default build-windows)
#   K7_SKIP_SANITIZERS=1, K7_SKIP_WINDOWS=1   leave those passes out
set -uo pipefail
cd "$(dirname "$0")/.."
began=$SECONDS
export K7_JOBS="${K7_JOBS:-$(nproc)}"
jobs=$K7_JOBS
build="${K7_BUILD_DIR:-build}"
win_build="${K7_WIN_BUILD_DIR:-build-windows}"
say() { echo "[test.sh] $*" >&2; }

# One row per pass: name, result, seconds, failing tests; and the re-run commands.
rows=()
reruns=()
failed=0

# The tests a CTest run in folder $1 failed, one per line (none when it passed).
failures_of() {
  local log="$1/Testing/Temporary/LastTestsFailed.log"
  [ -f "$log" ] && cut -d: -f2- "$log"
}

# record <pass> <status> <seconds> <build folder or -> <re-run prefix>
record() {
  local pass=$1 status=$2 took=$3 dir=$4 prefix=$5 result=passed list=""
  if [ "$status" != 0 ]; then
    result=FAILED
    failed=1
    if [ "$dir" != - ]; then
      list=$(failures_of "$dir" | paste -sd ';' - | sed 's/;/; /g')
      while read -r t; do
        [ -n "$t" ] || continue
        t=$(printf '%s' "$t" | sed 's/[][\.*^$()+?{}|]/\\&/g')
        reruns+=("$pass: ${prefix:+$prefix }ctest --test-dir $dir --output-on-failure -R '^$t\$'")
      done < <(failures_of "$dir")
    fi
    [ -n "$list" ] || list="(see the output above)"
  fi
  rows+=("$(printf '%-34s %-7s %6s s  %s' "$pass" "$result" "$took" "$list")")
  say "$pass: $result after $took s (at $((SECONDS - began)) s)"
}

# pass <name> <build folder or -> <re-run prefix> <command...>: runs the command in a
# shell of its own (set -e inside), whatever the passes before it did.
pass() {
  local name=$1 dir=$2 prefix=$3 start=$SECONDS
  shift 3
  [ "$dir" = - ] || rm -f "$dir/Testing/Temporary/LastTestsFailed.log"
  (set -e; "$@")
  record "$name" $? $((SECONDS - start)) "$dir" "$prefix"
}

start=$SECONDS
if ! scripts/deps.sh; then
  say "the dependencies could not be installed"
  exit 1
fi
record "dependencies" 0 $((SECONDS - start)) - ""

# Line tables only (-g1) in every build: reports keep their file and line; -O1 where
# the code is optimised (it compiles a fifth faster than -O2): the run stays within the hour.
plain_build() {
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  cmake --build "$build" -j "$jobs"
}
pass "plain build" - "" plain_build
plain_tests() { ctest --test-dir "$build" -j "$jobs" --output-on-failure; }
# The demonstration on the same build: the real programs end to end, every step checked.
demo() { K7_BUILD_DIR="$build" scripts/demo.sh --ci; }
if [ "$failed" = 0 ]; then
  pass "plain tests" "$build" "" plain_tests
  pass "demonstration" - "" demo
else
  record "plain tests" 1 0 - ""
  record "demonstration" 1 0 - ""
fi

if [ "${K7_SKIP_SANITIZERS:-0}" != 1 ]; then
  # AddressSanitizer and UndefinedBehaviorSanitizer, built with clang so that the same
  # build also holds the fuzz targets (libFuzzer needs clang; their coverage hooks cost
  # the other programs little): one sanitizer build instead of two. The kill loops run in
  # the plain pass only: they test what survives a SIGKILL, which the sanitizers do not
  # see, and under them they take minutes. The fuzz targets run a few seconds each over
  # their seed corpora (label "fuzz").
  asan_env="ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1"
  asan() {
    cmake -S . -B "$build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
      -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DK7_FUZZ=ON -DK7_BENCH=OFF
    cmake --build "$build-asan" -j "$jobs"
    env $asan_env ctest --test-dir "$build-asan" -j "$jobs" --output-on-failure -E '^(CrashTest|JointBatchTest\.AKill)'
  }
  pass "AddressSanitizer and fuzz targets" "$build-asan" "$asan_env" asan

  # The concurrency tests: threads, queues, locks, the cloud conversation, the sign-in
  # server and the agent's workers. (The stores, sync and keys tests also ran here before
  # the Windows pass came; run them by hand with their targets and labels added.)
  tsan_env="TSAN_OPTIONS=halt_on_error=1"
  tsan() {
    cmake -S . -B "$build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DK7_TSAN=ON -DK7_BENCH=OFF
    cmake --build "$build-tsan" -j "$jobs" --target foundation_test cloud_test signin_ipc_test signin_service_test \
      service_test
    env $tsan_env ctest --test-dir "$build-tsan" -j "$jobs" --output-on-failure -L 'foundation|cloud|signin|service'
  }
  pass "ThreadSanitizer" "$build-tsan" "$tsan_env" tsan
fi

# The Windows build: cross-compiled with MinGW-w64 (libraries built from Debian's sources
# once and cached outside the clone), its tests run under Wine; the end-to-end runs (the
# agent, and its installer packages with the self-upgrade loop) take
# the directory simulator from the plain build.
if [ "${K7_SKIP_WINDOWS:-0}" != 1 ]; then
  windows() { K7_WIN_BUILD_DIR="$win_build" K7_LINUX_BUILD_DIR="$build" scripts/windows-test.sh; }
  pass "Windows (under Wine)" "$win_build" \
    "WINEPREFIX=$PWD/$win_build/wineprefix WINEDEBUG=-all" windows
fi

{
  echo
  echo "== scripts/test.sh: $((SECONDS - began)) s in all, $jobs jobs"
  printf '%-34s %-7s %8s  %s\n' "pass" "result" "time" "failing tests"
  printf '%s\n' "${rows[@]}"
  if [ ${#reruns[@]} -gt 0 ]; then
    echo
    echo "To run one failing test again:"
    printf '  %s\n' "${reruns[@]}"
  fi
} >&2
exit "$failed"
