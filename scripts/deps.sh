#!/usr/bin/env bash
# Installs the dependencies from Debian's packages, by set:
#
#   scripts/deps.sh            everything (the test command uses this)
#   scripts/deps.sh build      what building the agent, its tools and the PAM module and
#                              running the demonstration need (scripts/demo.sh)
#   scripts/deps.sh test       the build set and the test suite's: GoogleTest, Google
#                              Benchmark, clang with its sanitizer runtimes, the tools
#                              the tests drive (gdb's gcore among them), lintian for
#                              the package check
#   scripts/deps.sh package    the build set and what the Debian package needs beyond it
#                              (help2man for the manual pages, lintian)
#
# Several sets may be named. Missing packages are installed with apt-get, through sudo
# when not root.
set -euo pipefail
build=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libsqlcipher-dev libboost-dev nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libcli11-dev libacl1-dev libpam0g-dev
  passwd login pamtester
)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  sqlcipher acl unicode-data gdb
  lintian help2man
)
package=(help2man lintian)

[ $# -gt 0 ] || set -- build test package
packages=()
for set in "$@"; do
  case $set in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${build[@]}" "${test[@]}") ;;
    package) packages+=("${build[@]}" "${package[@]}") ;;
    *) echo "deps.sh: unknown set '$set' (build, test, package)" >&2; exit 2 ;;
  esac
done
missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
