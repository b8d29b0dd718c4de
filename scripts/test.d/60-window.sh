#!/usr/bin/env bash
# The real window under Xvfb: the page loads from the embedded UI, makes bound calls through the
# WebKitGTK bridge, a file dropped from another window reaches the page, and a screenshot of the
# window goes to test-output/window.png. Also: without a display the program says so and exits
# non-zero.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${TOVRAX_BUILD_DIR:-$root/build}"
program="$build/src/shell/tovrax"
out="$root/test-output"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# No display: a clear message and a failed exit, not a crash.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/nodisplay" timeout 60 "$program" >"$work/nodisplay.log" 2>&1
status=$?
set -e
if [ "$status" -eq 0 ] || [ "$status" -gt 128 ] || ! grep -q "no display" "$work/nodisplay.log"; then
  echo "window: without a display the program exited $status:"; cat "$work/nodisplay.log"; exit 1
fi

# The window. The daemon address points at a socket that does not exist.
cat >"$work/run.sh" <<'INNER'
set -euo pipefail
"$PROGRAM" >"$WORK/window.log" 2>&1 &
pid=$!
for _ in $(seq 1 150); do
  grep -q "call DesktopService.CheckDirve answered" "$WORK/window.log" && break
  kill -0 "$pid" 2>/dev/null || { echo "window: the program ended early"; cat "$WORK/window.log"; exit 1; }
  sleep 0.2
done
grep -q "call DesktopService.CheckConfig answered" "$WORK/window.log" || { echo "window: no bound call was answered"; cat "$WORK/window.log"; kill "$pid"; exit 1; }
sleep 1.5  # let the page draw the answers and the daemon notices
import -window root -crop 1280x800+0+0 +repage "$OUT/window.png"
# 1280 by 800, at least 960 wide, no system title bar (Motif hints: decorations 0).
geometry="$(xwininfo -name "Tovrax Dev Tools")"
hints="$(xprop -name "Tovrax Dev Tools" WM_NORMAL_HINTS _MOTIF_WM_HINTS)"
fail=""
grep -q "Width: 1280" <<<"$geometry" || fail="width"
grep -q "Height: 800" <<<"$geometry" || fail="$fail height"
grep -q "minimum size: 960 by" <<<"$hints" || fail="$fail minimum-width"
grep -q "_MOTIF_WM_HINTS) = 0x2, 0x0" <<<"$hints" || fail="$fail decorations"
# A file dragged from another window and dropped on the page reaches it with its path: the page
# opens a dropped recording with GetDropFile, once (not while the drag moves over it).
if [ -z "$fail" ]; then
  echo '{}' >"$WORK/dropped.json"
  "$DRAG_SOURCE" "$WORK/dropped.json" 1350 100 >"$WORK/drag.log" 2>&1 &
  src=$!
  for _ in $(seq 1 50); do xdotool search --name "^drag source$" >/dev/null 2>&1 && break; sleep 0.2; done
  sleep 0.5
  xdotool mousemove 1450 200; sleep 0.3; xdotool mousedown 1
  for x in 1400 1300 1200 1000 800 700 640; do xdotool mousemove "$x" 400; sleep 0.15; done
  sleep 0.5; xdotool mouseup 1
  for _ in $(seq 1 50); do grep -q "call DesktopService.GetDropFile" "$WORK/window.log" && break; sleep 0.2; done
  sleep 0.5
  drops="$(grep -c "call DesktopService.GetDropFile" "$WORK/window.log" || true)"
  [ "$drops" = 1 ] || fail="$fail file-drop($drops)"
  kill "$src" 2>/dev/null || true
fi
# TERM closes the window the regular way: the program ends with status 0 (KILL after 20 s), and
# the web view's helper processes (its children) have ended and been waited for by then: none of
# them outlives it to write into HOME afterwards.
helpers="$(ps -o pid= --ppid "$pid" | tr -d ' ' | tr '\n' ' ')"
[ -n "$helpers" ] || fail="$fail no-web-view-helpers"
kill "$pid"
for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
kill -9 "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
for h in $helpers; do
  if [ -e "/proc/$h" ]; then
    fail="$fail helper-outlived-the-program($h $(cat "/proc/$h/comm" 2>/dev/null) $(awk '{print $3}' "/proc/$h/stat" 2>/dev/null))"
    kill -9 "$h" 2>/dev/null || true
  fi
done
if [ -n "$fail" ] || [ "$status" -ne 0 ]; then
  echo "window: wrong$fail, exit status $status"; echo "$geometry"; echo "$hints"; cat "$WORK/window.log"; exit 1
fi
INNER
mkdir -p "$work/home"
HOME="$work/home" LANG=C.UTF-8 TOVRAX_TRACE_CALLS=1 USBMUXD_SOCKET_ADDRESS="unix://$work/no-daemon.sock" \
  PROGRAM="$program" DRAG_SOURCE="$build/tests/e2e/e2e_drag_source" WORK="$work" OUT="$out" \
  timeout 180 xvfb-run -a -s "-screen 0 1600x900x24" bash "$work/run.sh"
echo "window: bound calls answered through the web view, a dropped file reached the page; screenshot in test-output/window.png"
