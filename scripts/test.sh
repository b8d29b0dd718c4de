#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the CTest suites, then each extra suite in scripts/test.d.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build="${TOVRAX_BUILD_DIR:-$root/build}"
ctest --test-dir "$build" --parallel "$(nproc)" --output-on-failure --timeout 300
for suite in "$root"/scripts/test.d/*.sh; do
  [ -e "$suite" ] || continue
  echo "== $(basename "$suite")"
  TOVRAX_BUILD_DIR="$build" bash "$suite"
done
