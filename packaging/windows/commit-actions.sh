#!/usr/bin/env bash
# commit-actions.sh PACKAGE ACTION...
# wixl (msitools 0.101) writes a custom action marked Execute="commit" as an immediate one,
# which Windows would run before any file is installed. This makes the named actions of
# PACKAGE commit steps again, run as the local system once the installation is complete:
# type 18 (a program of the package) + 512 and 1024 (commit, in the installation script)
# + 2048 (not impersonated) = 3602.
set -euo pipefail
package=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
msiinfo export "$package" CustomAction >"$work/CustomAction.idt"
for action in "$@"; do
  grep -q "^$action	" "$work/CustomAction.idt" || { echo "commit-actions: no custom action $action" >&2; exit 1; }
  sed -i "s/^$action	[0-9]*	/$action	3602	/" "$work/CustomAction.idt"
done
(cd "$work" && msibuild "$package" -i CustomAction.idt)
