#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config
  libssl-dev libsqlcipher-dev sqlcipher libboost-dev nlohmann-json3-dev libfmt-dev
  libcurl4-openssl-dev libcli11-dev libacl1-dev acl
  libgtest-dev libgmock-dev libbenchmark-dev
  passwd login unicode-data
  libpam0g-dev pamtester
  clang-14 libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
