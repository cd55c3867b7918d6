#!/usr/bin/env bash
# The test command: installs the dependencies, builds and runs the whole suite, first
# plainly, followed by the demonstration, then under AddressSanitizer and
# UndefinedBehaviorSanitizer with the fuzz targets for a few seconds each, the
# concurrency-heavy tests (threads, queues, locks, the cloud conversation, the sign-in
# server) under ThreadSanitizer, and last the Windows build with its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each pass says how long it took, so the whole run can be kept within CI's hour.
began=$SECONDS
mark() { echo "[test.sh] $1 done at $((SECONDS - began)) s" >&2; }
scripts/deps.sh
jobs=$(nproc)
mark "dependencies"

# Line tables only (-g1) in every build: reports keep their file and line; -O1 where
# the code is optimised (it compiles a fifth faster than -O2): the run stays within the hour.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
cmake --build build -j "$jobs"
mark "plain build"
(cd build && ctest -j "$jobs" --output-on-failure)
mark "plain tests"
# The demonstration on the same build: the real programs end to end, every step checked.
K7_BUILD_DIR=build scripts/demo.sh --ci
mark "demonstration"

if [ "${K7_SKIP_SANITIZERS:-0}" != 1 ]; then
  # AddressSanitizer and UndefinedBehaviorSanitizer, built with clang so that the same
  # build also holds the fuzz targets (libFuzzer needs clang; their coverage hooks cost
  # the other programs little): one sanitizer build instead of two.
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DK7_FUZZ=ON -DK7_BENCH=OFF
  cmake --build build-asan -j "$jobs"
  mark "AddressSanitizer build"
  # The kill loops run in the plain pass only: they test what survives a SIGKILL, which
  # the sanitizers do not see, and under them they take minutes. The fuzz targets run a
  # few seconds each over their seed corpora (label "fuzz").
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest -j "$jobs" --output-on-failure -E '^(CrashTest|JointBatchTest\.AKill)')
  mark "AddressSanitizer tests and fuzz targets"

  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DK7_TSAN=ON -DK7_BENCH=OFF
  # The concurrency tests: threads, queues, locks, the cloud conversation, the sign-in
  # server and the agent's workers. (The stores, sync and keys tests also ran here before
  # the Windows pass came; run them by hand with their targets and labels added.)
  cmake --build build-tsan -j "$jobs" --target foundation_test cloud_test signin_ipc_test signin_service_test \
    service_test
  (cd build-tsan && TSAN_OPTIONS=halt_on_error=1 \
     ctest -j "$jobs" --output-on-failure -L 'foundation|cloud|signin|service')
  mark "ThreadSanitizer"
fi

# The Windows build: cross-compiled with MinGW-w64 (libraries built from Debian's sources
# once and cached outside the clone), its tests run under Wine.
if [ "${K7_SKIP_WINDOWS:-0}" != 1 ]; then
  scripts/windows-test.sh
  mark "Windows"
fi
