#!/usr/bin/env bash
# Runs the agent in the foreground against a sandbox data folder and shows its log.
# Ctrl-C stops it. Usage: scripts/demo.sh [sandbox folder] (default /tmp/k7-demo)
set -euo pipefail
cd "$(dirname "$0")/.."
sandbox=${1:-/tmp/k7-demo}
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target zarnk7ia-service k7-sysinfo k7-signin

# What the installation side writes before the first start.
programdata="$sandbox/ProgramData"
data="$programdata/Ostrinda/K7IdentityAgent"
mkdir -p "$data/log" "$data/data"
chmod 700 "$sandbox"
[ -f "$data/config_version" ] || printf '6' >"$data/config_version"
[ -f "$data/device_status" ] || printf 'newly_installed' >"$data/device_status"
[ -f "$data/tenant" ] || printf 'demo-tenant' >"$data/tenant"
[ -f "$data/domain" ] || printf 'localhost:8443' >"$data/domain"
[ -f "$data/device_signature" ] ||
  build/tools/sysinfo/k7-sysinfo --compact --save-signature "$data/device_signature" >/dev/null
echo "sandbox data folder: $data"
echo "device status before start: $(cat "$data/device_status")"

touch "$data/log/service.log"
# The demonstration works on a sandbox computer of its own, never on this machine's
# accounts, and reads registry values from the sandbox.
export K7_ACCOUNTS="sandbox:$sandbox/accounts.json"
export K7_REGISTRY_ROOT="$sandbox/registry"
export K7_PIPE_DIR="$sandbox/pipe"
export K7_CERT_STORE_ROOT="$sandbox/certstore"
mkdir -p "$K7_REGISTRY_ROOT" "$K7_PIPE_DIR"
echo "sign-in pipe: $K7_PIPE_DIR/zarnk7ia-service"
echo "  try, in another terminal: K7_PIPE_DIR=$K7_PIPE_DIR build/tools/signin/k7-signin --help"
PROGRAMDATA="$programdata" build/main/zarnk7ia-service &
agent=$!
tail -n 0 -F "$data/log/service.log" &
tailer=$!
stop() {
  kill -TERM "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
  sleep 0.2
  kill "$tailer" 2>/dev/null || true
  echo "device status after stop: $(cat "$data/device_status")"
}
trap stop INT TERM
wait "$agent" || true
kill "$tailer" 2>/dev/null || true
