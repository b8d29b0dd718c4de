#!/usr/bin/env bash
# Builds the foundation's tests (base, and plist once it has tests) with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build folder of their own, and runs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
main_build="${TOVRAX_BUILD_DIR:-$root/build}"
build="${TOVRAX_SANITIZE_BUILD_DIR:-$main_build-sanitize}"

cmake -S "$root" -B "$build" -G Ninja -DTOVRAX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
all_targets="$(ninja -C "$build" -t targets all 2>/dev/null || true)"
targets=()
for m in base plist; do
  if grep -q "^test_$m:" <<<"$all_targets"; then targets+=("test_$m"); fi
done
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
status=0
for t in "${targets[@]}"; do
  m="${t#test_}"
  echo "-- $t (address, undefined)"
  if ! TOVRAX_SOURCE_DIR="$root" TOVRAX_BINARY_DIR="$build" "$build/tests/$m/$t" --gtest_brief=1; then
    status=1
  fi
done
exit "$status"
