#!/usr/bin/env bash
# Runs the tests of every module that reads outside input (device replies, backup trees, databases,
# property lists, page messages, downloads) or owns files with AddressSanitizer and
# UndefinedBehaviorSanitizer (float-to-integer overflow included), and the tests of the threaded
# modules with ThreadSanitizer, each set built in a folder of its own.
#
# TOVRAX_SANITIZE_JOBS bounds the build and the test run (default: the processor count);
# TOVRAX_SANITIZE_MODULES and TOVRAX_TSAN_MODULES replace the module lists (space-separated).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
main_build="${TOVRAX_BUILD_DIR:-$root/build}"
jobs="${TOVRAX_SANITIZE_JOBS:-$(nproc)}"

read -r -a asan_modules <<<"${TOVRAX_SANITIZE_MODULES:-base plist db readers backup powerlog monitor device net export dispatch extractors services dtx workspace workbench app}"
read -r -a tsan_modules <<<"${TOVRAX_TSAN_MODULES:-base dtx monitor backup}"

# build_and_run <build dir> <label> <modules...> -- <cmake options...>
build_and_run() {
  local build="$1" label="$2"
  shift 2
  local modules=()
  while [ "$1" != "--" ]; do modules+=("$1"); shift; done
  shift
  local started=$SECONDS
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  local all_targets targets=() found=() m
  all_targets="$(ninja -C "$build" -t targets all 2>/dev/null || true)"
  for m in "${modules[@]}"; do
    if grep -q "^test_$m:" <<<"$all_targets"; then
      targets+=("test_$m")
      found+=("$m")
    else
      echo "-- no test_$m to build ($label)"
    fi
  done
  [ "${#targets[@]}" -gt 0 ] || return 0
  if ! cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"; then
    status=1
    return 0
  fi
  local built=$SECONDS
  # One process per test case, as the main run does, under each module's label.
  local labels
  labels="^($(IFS='|'; echo "${found[*]}"))\$"
  echo "-- ${found[*]} ($label)"
  if ! ctest --test-dir "$build" --parallel "$jobs" --label-regex "$labels" --timeout 600 --output-on-failure; then
    status=1
  fi
  echo "-- $label: built in $((built - started)) s, tests ran in $((SECONDS - built)) s"
}

status=0
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/scripts/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
build_and_run "${TOVRAX_SANITIZE_BUILD_DIR:-$main_build-sanitize}" "address, undefined" "${asan_modules[@]}" -- -DTOVRAX_SANITIZE=ON
build_and_run "${TOVRAX_TSAN_BUILD_DIR:-$main_build-tsan}" "thread" "${tsan_modules[@]}" -- -DTOVRAX_TSAN=ON
exit "$status"
