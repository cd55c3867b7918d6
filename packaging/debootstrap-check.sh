#!/usr/bin/env bash
# The Debian package as an administrator meets it, in a throw-away Debian 12 root made by
# debootstrap (a documented command, outside CI: it downloads about 100 MB of Debian
# packages and takes a few minutes). Run as root:
#
#   packaging/debootstrap-check.sh [--build DIR] [--deb FILE] [--keep] [ROOT]
#
# --build: the build folder (default build; K7_BUILD_DIR), holding the directory
# simulator and, unless --deb names one, the package (cpack builds it). ROOT: the folder
# of the throw-away root (default: a fresh one under /tmp), removed at the end unless
# --keep (a ROOT kept by an earlier run is used again, without debootstrap).
# K7_DEBIAN_MIRROR: the archive (default http://deb.debian.org/debian).
#
# Checked, each step printing "ok ..." or "FAILED ...":
#   install: apt-get installs the package and its dependencies; the unit is enabled in
#     the root (an image built in a chroot boots with it); the data folder is
#     owner-only; the PAM profile is known to pam-auth-update and off;
#   start: k7-status says "not provisioned"; k7-provision writes the data folder and the
#     registration, which the simulator (on this machine's loopback) learns; the agent,
#     started in the root as its unit starts it (same program, same environment file),
#     connects, is approved and k7-status exits 0; pam-auth-update --enable k7 puts
#     the documented line before pam_unix;
#   upgrade: a later version installed over it keeps the keys, the settings and the
#     administrator's "disable";
#   remove: the PAM line is gone and a local account still signs in with its local
#     password (pamtester); the data folder stays;
#   purge: the data folder, the keys and the stores are gone.
#
# The root has no systemd running (nor has this machine, usually): the maintainer
# scripts' daemon-reload, restart and stop are then skipped by design, and the agent is
# started by hand in the root; the hardened unit itself is checked by
# packaging/check-package.sh (systemd-analyze).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${K7_BUILD_DIR:-build} deb="" keep=0 root=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift ;;
    --deb) deb=$2; shift ;;
    --keep) keep=1 ;;
    -h | --help) sed -n '2,32p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "debootstrap-check.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) root=$1 ;;
  esac
  shift
done
[ "$(id -u)" = 0 ] || { echo "debootstrap-check.sh: run as root" >&2; exit 2; }
command -v debootstrap >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends debootstrap
mirror=${K7_DEBIAN_MIRROR:-http://deb.debian.org/debian}
build=$(cd "$build" && pwd)
sim="$build/tools/directory_sim/k7-directory-sim"
[ -x "$sim" ] || { echo "debootstrap-check.sh: $sim is missing: build first" >&2; exit 2; }

work=$(mktemp -d /tmp/k7-debootstrap.XXXXXX)
[ -n "$root" ] || root="$work/root"
mkdir -p "$root"
root=$(cd "$root" && pwd)
sim_pid="" agent_pid=""
cleanup() {
  [ -z "$agent_pid" ] || kill "$agent_pid" 2>/dev/null || true
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  for m in dev/pts dev sys proc; do umount -l "$root/$m" 2>/dev/null || true; done
  if [ "$keep" = 0 ]; then rm -rf "$root"; fi
  rm -rf "$work"
}
trap cleanup EXIT
ok() { echo "ok      $1"; }
fail() { echo "FAILED  $1"; [ -z "${2:-}" ] || echo "$2" | sed 's/^/     | /'; exit 1; }
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }

if [ -z "$deb" ]; then
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 || fail "cpack" "$(cat "$work/cpack.log")"
  deb=$(ls "$work"/pkg/*.deb)
fi
version=$(dpkg-deb -f "$deb" Version)
echo "package: $deb ($version)"
# The upgrade: the same package under the next build number.
next="${version%-*}-$(printf '%05d' $((10#${version##*-} + 1)))"
dpkg-deb -R "$deb" "$work/next"
sed -i "s/^Version: .*/Version: $next/" "$work/next/DEBIAN/control"
dpkg-deb -b "$work/next" "$work/next.deb" >/dev/null

if [ -x "$root/usr/bin/apt-get" ] && [ -f "$root/etc/debian_version" ]; then
  echo "== the root of an earlier --keep run: $root"
  chroot "$root" dpkg-query -W k7-identity-agent >/dev/null 2>&1 && fail "$root still has the package installed"
else
  echo "== debootstrap bookworm into $root (from $mirror)"
  debootstrap --variant=minbase --include=systemd,pamtester,ca-certificates bookworm "$root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || fail "debootstrap" "$(tail -20 "$work/debootstrap.log")"
fi
# What an installed system has and debootstrap leaves out: the loopback names.
[ -s "$root/etc/hosts" ] || printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
ok "a fresh Debian 12 root"

echo "== install"
cp "$deb" "$root/tmp/k7.deb"
cp "$work/next.deb" "$root/tmp/k7-next.deb"
in_root apt-get install -y -q /tmp/k7.deb >"$work/install.log" 2>&1 || fail "apt-get install" "$(tail -20 "$work/install.log")"
ok "installed with its dependencies"
[ -L "$root/etc/systemd/system/multi-user.target.wants/zarnk7ia-service.service" ] || fail "the unit is not enabled"
ok "the unit is enabled in the root (an image boots with it)"
data="$root/var/lib/Ostrinda/K7IdentityAgent"
[ "$(stat -c %a "$data")" = 700 ] || fail "the data folder is not owner-only"
ok "the data folder is owner-only"
grep -q pam_k7 "$root/etc/pam.d/common-auth" && fail "the PAM module is on without being enabled"
[ -f "$root/usr/share/pam-configs/k7" ] || fail "no pam-auth-update profile"
ok "the PAM profile is there, off until enabled"
for tool in k7-status k7-provision k7-signin k7-sysinfo k7-accounts; do
  in_root "$tool" --version | grep -qx "$tool ${version}" || fail "$tool --version"
  in_root man -w "$tool" >/dev/null 2>&1 || [ -f "$root/usr/share/man/man8/$tool.8.gz" ] || fail "no manual page for $tool"
done
ok "every tool answers --version with $version and has its manual page"

echo "== start"
status=0; out=$(in_root k7-status) || status=$?
[ "$status" = 2 ] && echo "$out" | grep -q "not provisioned" || fail "k7-status before provisioning (exit $status)" "$out"
ok "k7-status: not provisioned (exit 2)"
"$sim" --tenant debootstrap-check --port 0 --ca-out "$work/ca.pem" --control "$work/control.sock" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q "control socket: " "$work/sim.out" && break; sleep 0.1; done
port=$(sed -n 's|.*wss://localhost:\([0-9]*\).*|\1|p' "$work/sim.out" | head -1)
[ -n "$port" ] || fail "the simulator did not start" "$(cat "$work/sim.out")"
"$sim" --control "$work/control.sock" --send "add-user alice Alice-Pw-1" >/dev/null || true
ok "the directory simulator on loopback port $port"
cp "$work/ca.pem" "$root/etc/ssl/certs/k7-directory-ca.pem"
echo "SSL_CERT_FILE=/etc/ssl/certs/k7-directory-ca.pem" >>"$root/etc/default/k7-identity-agent"
out=$(in_root k7-provision --tenant debootstrap-check --domain "localhost:$port" --registration /root/device.json 2>&1) ||
  fail "k7-provision" "$out"
cp "$root/root/device.json" "$work/device.json"
answer=$("$sim" --control "$work/control.sock" --send "register $work/device.json")
[ "$answer" = ok ] || fail "the simulator did not take the registration" "$answer"
ok "provisioned; the directory knows the device"
# As the unit starts it: the environment file, then the program. The first start after
# the installation reports and asks for a reboot; the second runs.
start_agent() {
  chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    sh -c 'set -a; . /etc/default/k7-identity-agent; exec /usr/lib/k7-identity-agent/zarnk7ia-service' \
    >>"$work/agent.out" 2>&1 &
  agent_pid=$!
}
stop_agent() {
  kill "$agent_pid"
  for _ in $(seq 100); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$agent_pid" 2>/dev/null && fail "the agent did not stop within 10 s"
  agent_pid=""
}
start_agent
for _ in $(seq 150); do [ "$(cat "$data/device_status")" = reboot_needed ] && break; sleep 0.1; done
stop_agent
start_agent
status=1
for _ in $(seq 200); do
  out=$(in_root k7-status) && { status=0; break; }
  sleep 0.1
done
[ "$status" = 0 ] || fail "k7-status did not become healthy" "$out
$(tail -20 "$data/log/service.log")"
ok "the agent runs, connected and approved: k7-status exits 0"
echo "$out" | sed 's/^/     | /'
in_root pam-auth-update --enable k7
line=$(grep -n pam_k7 "$root/etc/pam.d/common-auth" || true)
unix=$(grep -n 'pam_unix.so' "$root/etc/pam.d/common-auth" | head -1 | cut -d: -f1)
echo "$line" | grep -Eq '^[0-9]+:auth[[:space:]]+\[success=[0-9]+ authinfo_unavail=ignore user_unknown=ignore default=die\][[:space:]]+pam_k7.so' ||
  fail "pam-auth-update --enable k7: no documented line" "$(cat "$root/etc/pam.d/common-auth")"
[ "${line%%:*}" -lt "$unix" ] || fail "the pam_k7 line is not before pam_unix"
ok "pam-auth-update --enable k7: $(echo "${line#*:}" | tr -s '\t ' ' ')"
stop_agent

echo "== upgrade"
in_root systemctl disable zarnk7ia-service.service 2>/dev/null
keys=$(sha256sum "$data/k2" "$data/private.key")
in_root apt-get install -y -q /tmp/k7-next.deb >"$work/upgrade.log" 2>&1 || fail "upgrade" "$(tail -20 "$work/upgrade.log")"
[ "$(in_root dpkg-query -W -f='${Version}' k7-identity-agent)" = "$next" ] || fail "the upgrade did not install $next"
[ "$(sha256sum "$data/k2" "$data/private.key")" = "$keys" ] || fail "the upgrade changed the device keys"
[ "$(cat "$data/tenant")" = debootstrap-check ] || fail "the upgrade changed the tenant"
[ -L "$root/etc/systemd/system/multi-user.target.wants/zarnk7ia-service.service" ] &&
  fail "the upgrade enabled the unit the administrator disabled"
grep -q pam_k7 "$root/etc/pam.d/common-auth" || fail "the upgrade turned the PAM module off"
ok "upgraded to $next: keys, settings, the disable and the PAM line kept"

echo "== remove"
in_root id localuser >/dev/null 2>&1 || in_root useradd -m -s /bin/bash localuser
echo 'localuser:Local-Pw-7' | in_root chpasswd
in_root apt-get remove -y -q k7-identity-agent >"$work/remove.log" 2>&1 || fail "remove" "$(tail -20 "$work/remove.log")"
grep -q pam_k7 "$root/etc/pam.d/"* && fail "a PAM file still names pam_k7 after the removal" "$(grep -l pam_k7 "$root/etc/pam.d/"*)"
out=$(echo 'Local-Pw-7' | in_root pamtester login localuser authenticate 2>&1) ||
  fail "a local account cannot sign in after the removal" "$out"
ok "removed: no PAM line names the module, a local password still signs in"
[ -f "$data/k2" ] || fail "the removal deleted the device keys"
ok "the data folder stays after a removal"

echo "== purge"
in_root apt-get purge -y -q k7-identity-agent >"$work/purge.log" 2>&1 || fail "purge" "$(tail -20 "$work/purge.log")"
[ -e "$data" ] && fail "the purge left $data" "$(ls -la "$data")"
[ -e "$root/etc/default/k7-identity-agent" ] && fail "the purge left /etc/default/k7-identity-agent"
ok "purged: data folder, keys, stores and settings gone"
echo
echo "The package went through install, start, upgrade, remove and purge: every step checked ok."
