#!/usr/bin/env bash
# The Windows build: cross-compiles the agent, its tools and the portable tests with
# MinGW-w64 and runs the tests under Wine, headless. The libraries come from
# scripts/windows-deps.sh (built once, cached outside the clone).
#   K7_WIN_BUILD_DIR    the build folder (default: build-windows)
#   K7_LINUX_BUILD_DIR  the Linux build holding the directory simulator for the
#                       end-to-end run (default: build)
#   K7_JOBS             parallel build and test jobs (default: nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
deps=$(scripts/windows-deps.sh | tail -1)
build="${K7_WIN_BUILD_DIR:-build-windows}"
jobs="${K7_JOBS:-$(nproc)}"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DK7_WIN_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" -DK7_BENCH=OFF "${launcher[@]}"
# One Wine server kept running for the whole build and test run (test discovery runs
# the programs): started per program it would cost seconds for each of hundreds of
# tests.
export WINEPREFIX="$PWD/$build/wineprefix" WINEDEBUG=-all DISPLAY=
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -k 2>/dev/null || true
/usr/lib/wine/wineserver -w 2>/dev/null || true
/usr/lib/wine/wineserver -p
# Makes the prefix and starts Wine's own services now, their output going nowhere: the
# first program would start them otherwise, and they would keep its output open (test
# discovery then waits for its time-out). Plain wineboot, not "wineboot -i": that one
# starts a second services.exe beside the first, and each service-manager call then
# reaches one of the two at random (the service tests install and start services).
/usr/lib/wine/wine64 wineboot >/dev/null 2>&1 || true
trap '/usr/lib/wine/wineserver -k || true' EXIT
cmake --build "$build" -j "$jobs"
# Now and then Wine fails to start a test program at all (no output, gone within a few
# hundredths of a second, the same test passing on every rerun): a failed test runs
# once more, and both runs stay in the output. The Linux passes run the same portable
# tests with no second chance.
(cd "$build" && ctest -j "$jobs" --output-on-failure -L windows --repeat until-pass:2)
# The agent end to end: installed in Wine's service manager, the Linux directory
# simulator (from K7_LINUX_BUILD_DIR, default build) on loopback, a sign-in over the
# named pipe, a restart on the stored device signature, the stop within 5 s.
K7_WIN_BUILD_DIR="$build" tests/windows/e2e.sh
