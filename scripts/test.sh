#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the CTest suites, then each extra suite in
# scripts/test.d. Every suite runs even when an earlier one failed; the exit status reports any failure.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build="${TOVRAX_BUILD_DIR:-$root/build}"
failed=()
if ! ctest --test-dir "$build" --parallel "$(nproc)" --output-on-failure --timeout 300; then
  failed+=("ctest")
fi
for suite in "$root"/scripts/test.d/*.sh; do
  [ -e "$suite" ] || continue
  echo "== $(basename "$suite")"
  if ! TOVRAX_BUILD_DIR="$build" bash "$suite"; then
    failed+=("$(basename "$suite")")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all tests passed"
