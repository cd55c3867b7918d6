#!/usr/bin/env bash
# The demonstration: builds the agent and its tools, then runs k7-demo, which provisions
# a sandbox, starts the directory simulator and the agent, approves the device, signs
# users in, changes users in the directory, shows the local accounts follow and the
# activity trail the directory received, and stops everything, checking every step.
#
#   scripts/demo.sh [sandbox]          the demonstration (sandbox default /tmp/k7-demo)
#   scripts/demo.sh --keep [sandbox]   the same, leaving the simulator and the agent running
#   scripts/demo.sh --stop [sandbox]   stops what --keep left running
#   scripts/demo.sh --ci               for CI: no dependency installation, a fresh
#                                      temporary sandbox, removed when all went well
#
# K7_BUILD_DIR: the build folder to use (default build); configured when it is not yet,
# without the tests and benchmarks (only the build set of scripts/deps.sh is needed).
# K7_JOBS: parallel build jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${K7_BUILD_DIR:-build}
mode=run ci=0 sandbox="" demo_args=()
for arg in "$@"; do
  case $arg in
    --keep) demo_args+=(--keep) ;;
    --stop) mode=stop ;;
    --ci) ci=1 ;;
    -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "demo.sh: unknown option $arg (see --help)" >&2; exit 2 ;;
    *) sandbox=$arg ;;
  esac
done
demo="$build/tools/demo/k7-demo"

if [ "$mode" = stop ]; then
  exec "$demo" --stop --sandbox "${sandbox:-/tmp/k7-demo}"
fi

jobs=${K7_JOBS:-$(nproc)}
[ "$ci" = 1 ] || scripts/deps.sh build
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DK7_TESTS=OFF -DK7_BENCH=OFF >/dev/null
# k7-demo brings the agent and every tool it drives.
cmake --build "$build" -j "$jobs" --target k7-demo

if [ "$ci" = 1 ] && [ -z "$sandbox" ]; then
  sandbox=$(mktemp -d /tmp/k7-demo-ci.XXXXXX)
  "$demo" --build "$build" --sandbox "$sandbox" "${demo_args[@]}"
  # Reached only on success (set -e): a failed run leaves its sandbox for inspection.
  [ ${#demo_args[@]} -gt 0 ] || rm -rf "$sandbox"
else
  "$demo" --build "$build" --sandbox "${sandbox:-/tmp/k7-demo}" "${demo_args[@]}"
fi
