#!/usr/bin/env bash
# Signs an installer package the way the agent's self-upgrade accepts it, and makes
# publishers for tests.
#
#   scripts/sign-installer.sh new-publisher PREFIX [NAME]
#       A test publisher: PREFIX.key (RSA 3072 key, PEM) and PREFIX.pem (a self-signed
#       code-signing certificate named NAME, default "K7 Test Publisher", valid for two
#       years). PREFIX.pem is what the installation writes into the agent's data folder
#       as "upgrade_publisher.pem" (k7-provision --publisher PREFIX.pem).
#
#   scripts/sign-installer.sh sign PREFIX IN OUT
#       OUT: IN with an Authenticode signature by PREFIX.pem/PREFIX.key (osslsigncode;
#       programs and MSI packages), and OUT.sig: the detached signature of OUT (CMS in
#       DER over its bytes, SHA-256). Publish OUT.sig at the package's url + ".sig".
#
#   scripts/sign-installer.sh detached PREFIX FILE
#       Only FILE.sig (for a package that is signed already, or on a system without
#       osslsigncode).
#
# Needs openssl, and osslsigncode for "sign" (Debian: apt-get install osslsigncode).
# A release signs with the publisher's real certificate and key in place of a test
# publisher; the Authenticode signature then also wants a time stamp so that it outlives
# the certificate: K7_SIGN_TIMESTAMP_URL names the time-stamping service (osslsigncode's
# -ts; the Windows build's K7_WIN_TIMESTAMP_URL sets it).
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
  exit 2
}

detached() {
  local prefix=$1 file=$2
  openssl cms -sign -binary -md sha256 -in "$file" -signer "$prefix.pem" -inkey "$prefix.key" \
    -outform DER -out "$file.sig"
}

[ $# -ge 1 ] || usage
case "$1" in
  new-publisher)
    [ $# -ge 2 ] || usage
    prefix=$2 name=${3:-K7 Test Publisher}
    mkdir -p "$(dirname "$prefix")"
    openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 730 \
      -keyout "$prefix.key" -out "$prefix.pem" -subj "/CN=$name" \
      -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature" \
      -addext "extendedKeyUsage=codeSigning" 2>/dev/null
    chmod 600 "$prefix.key"
    ;;
  sign)
    [ $# -eq 4 ] || usage
    prefix=$2 in=$3 out=$4
    command -v osslsigncode >/dev/null || { echo "sign-installer: osslsigncode is not installed" >&2; exit 1; }
    rm -f "$out"
    ts=()
    [ -z "${K7_SIGN_TIMESTAMP_URL:-}" ] || ts=(-ts "$K7_SIGN_TIMESTAMP_URL")
    osslsigncode sign -certs "$prefix.pem" -key "$prefix.key" -h sha256 "${ts[@]}" -n "Ostrinda K7 Identity Agent" \
      -in "$in" -out "$out" >/dev/null
    detached "$prefix" "$out"
    ;;
  detached)
    [ $# -eq 3 ] || usage
    detached "$2" "$3"
    ;;
  *)
    usage
    ;;
esac
