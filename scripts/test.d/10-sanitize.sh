#!/usr/bin/env bash
# Builds the foundation's tests (base, and plist once it has tests) with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the base tests (threads, contexts, channels, streams) with
# ThreadSanitizer together with the developer-tools transport (its reader and dispatchers), each in a build folder of its own, and runs them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
main_build="${TOVRAX_BUILD_DIR:-$root/build}"

# build_and_run <build dir> <label> <modules...> -- <cmake options...>
build_and_run() {
  local build="$1" label="$2"
  shift 2
  local modules=()
  while [ "$1" != "--" ]; do modules+=("$1"); shift; done
  shift
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  local all_targets targets=() m t
  all_targets="$(ninja -C "$build" -t targets all 2>/dev/null || true)"
  for m in "${modules[@]}"; do
    if grep -q "^test_$m:" <<<"$all_targets"; then targets+=("test_$m"); fi
  done
  cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]}"
  for t in "${targets[@]}"; do
    m="${t#test_}"
    echo "-- $t ($label)"
    if ! TOVRAX_SOURCE_DIR="$root" TOVRAX_BINARY_DIR="$build" "$build/tests/$m/$t" --gtest_brief=1; then
      status=1
    fi
  done
}

status=0
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
build_and_run "${TOVRAX_SANITIZE_BUILD_DIR:-$main_build-sanitize}" "address, undefined" base plist -- -DTOVRAX_SANITIZE=ON
build_and_run "${TOVRAX_TSAN_BUILD_DIR:-$main_build-tsan}" "thread" base dtx -- -DTOVRAX_TSAN=ON
exit "$status"
