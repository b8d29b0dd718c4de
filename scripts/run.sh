#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
#
#   bash scripts/run.sh [--sim] [program arguments...]
#
# --sim tries the program without a phone: the device simulator (tools/devicesim) stands in for the
# USB multiplexer daemon with three sample devices, the program is pointed at it through the daemon
# address and pair-record folder overrides, and the simulator stops when the program ends.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sim=0
if [ "${1:-}" = "--sim" ]; then
  sim=1
  shift
fi
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build="${TOVRAX_BUILD_DIR:-$root/build}"
program="$build/src/shell/tovrax"
if [ "$sim" -eq 0 ]; then
  exec "$program" "$@"
fi

devicesim="$build/tools/devicesim/devicesim"
if [ ! -x "$devicesim" ]; then
  echo "run: $devicesim is not built (the simulator is built with the tests, -DTOVRAX_TESTS=ON)" >&2
  exit 1
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/tovrax-sim.XXXXXX")"
sim_pid=""
stop_simulator() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop_simulator EXIT

# Two iPhones by USB and an iPad over the network; the simulator's own records pair them.
"$devicesim" --socket "$work/usbmuxd" --pair-records "$work/records" \
  --device 'udid=00008110-000A1B2C3D4E5F60,name=Sample iPhone,type=iPhone14,2,version=16.4.1,build=20E252,serial=F2LSAMPLE01,conn=USB' \
  --device 'udid=00008101-00FEEDFACE000001,name=Older iPhone,type=iPhone13,2,version=15.7,build=19H12,serial=C39SAMPLE02,conn=USB' \
  --device 'udid=00008020-00112233445566AA,name=Sample iPad,type=iPad13,8,version=16.1,build=20B82,serial=DMPSAMPLE03,conn=Network' \
  </dev/null >"$work/devicesim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -q '^ready ' "$work/devicesim.log" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "run: the device simulator did not start:" >&2
    cat "$work/devicesim.log" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^ready ' "$work/devicesim.log"; then
  echo "run: the device simulator did not get ready:" >&2
  cat "$work/devicesim.log" >&2
  exit 1
fi
echo "run: device simulator at $work/usbmuxd (three sample devices)"

# The program runs in the background so that Ctrl-C or a TERM to this script reaches it as TERM,
# its regular way to close; the simulator is stopped once it has ended.
USBMUXD_SOCKET_ADDRESS="unix://$work/usbmuxd" TOVRAX_PAIR_RECORD_DIR="$work/records" "$program" "$@" &
program_pid=$!
trap 'kill -TERM "$program_pid" 2>/dev/null || true' INT TERM
status=0
while :; do
  if wait "$program_pid"; then status=0; else status=$?; fi
  kill -0 "$program_pid" 2>/dev/null || break
done
exit "$status"
