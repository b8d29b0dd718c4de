#!/usr/bin/env bash
# Configures and builds into build/ (or $TOVRAX_BUILD_DIR). Extra arguments go to the CMake configure step.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOVRAX_BUILD_DIR:-$root/build}"
if [ -f "$root/frontend/package.json" ] && [ -d "$root/frontend/node_modules" ]; then
  (cd "$root/frontend" && npm run --silent build)
fi
cmake -S "$root" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
