#!/usr/bin/env bash
# The package as CI checks it (CTest test PackageTest, label "package"): built with
# cpack from the build folder into a throw-away folder, lintian without an error or
# warning (pedantic tags included), the unit file verified by systemd-analyze against
# the package's own files and rated at most 3.5 by systemd-analyze security.
#
#   packaging/check-package.sh <build folder>
#
# Exit status 77 (CTest: skipped) when lintian or systemd-analyze is not installed
# (scripts/deps.sh installs both).
set -euo pipefail
build=$(cd "$1" && pwd)
for tool in cpack lintian systemd-analyze dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (scripts/deps.sh)"; exit 77; }
done
work=$(mktemp -d /tmp/k7-package.XXXXXX)
trap 'rm -rf "$work"' EXIT

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"; echo "FAILED: cpack"; exit 1; }
deb=$(ls "$work"/out/*.deb)
echo "package: $(basename "$deb")"

# Errors and warnings fail; pedantic and informational tags are printed only.
status=0
lintian --pedantic --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || status=$?
grep -v '^running with root privileges' "$work/lintian.log" || true
[ "$status" = 0 ] || { echo "FAILED: lintian (exit status $status)"; exit 1; }
echo "lintian: no error, no warning"

root="$work/root"
dpkg-deb -x "$deb" "$root"
unit="$root/lib/systemd/system/zarnk7ia-service.service"
for file in /usr/lib/k7-identity-agent/zarnk7ia-service /usr/sbin/k7-status /usr/sbin/k7-provision \
            /usr/share/pam-configs/k7 /usr/share/doc/k7-identity-agent/copyright \
            /usr/share/doc/k7-identity-agent/changelog.Debian.gz /usr/share/man/man8/k7-status.8.gz; do
  [ -e "$root$file" ] || { echo "FAILED: $file is not in the package"; exit 1; }
done
# verify checks the unit's settings and that its program is there: pointed at the
# package's own copy of the program.
sed "s|^ExecStart=/|ExecStart=$root/|" "$unit" >"$work/zarnk7ia-service.service"
(cd "$work" && systemd-analyze verify --man=no --recursive-errors=no zarnk7ia-service.service) || {
  echo "FAILED: systemd-analyze verify"; exit 1; }
echo "systemd-analyze verify: ok"
systemd-analyze security --offline=yes "$unit" | tail -1
systemd-analyze security --offline=yes --threshold=35 "$unit" >/dev/null || {
  echo "FAILED: the unit's exposure is above 3.5"; exit 1; }
echo "PackageTest: ok"
