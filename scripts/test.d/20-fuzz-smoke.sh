#!/usr/bin/env bash
# Builds every libFuzzer target in fuzz/ with clang (address and undefined-behaviour sanitizers) in a
# build folder of its own and runs each fuzz_* binary briefly over its seed corpus.
#   TOVRAX_FUZZ_SECONDS   seconds per target (default 5)
#   TOVRAX_FUZZ_BUILD_DIR build folder (default <build>-fuzz)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
main_build="${TOVRAX_BUILD_DIR:-$root/build}"
build="${TOVRAX_FUZZ_BUILD_DIR:-$main_build-fuzz}"
seconds="${TOVRAX_FUZZ_SECONDS:-5}"

# The build needs clang 16 or newer (std::expected of libstdc++ 12).
cxx="" cc=""
for v in 19 18 17 16; do
  if command -v "clang++-$v" >/dev/null && command -v "clang-$v" >/dev/null; then cxx="clang++-$v" cc="clang-$v"; break; fi
done
if [ -z "$cxx" ]; then echo "clang 16 or newer not found: fuzz smoke run skipped"; exit 0; fi

cmake -S "$root" -B "$build" -G Ninja -DTOVRAX_FUZZ=ON -DTOVRAX_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
mapfile -t targets < <(ninja -C "$build" -t targets all 2>/dev/null | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
status=0
for t in "${targets[@]}"; do
  if ! cmake --build "$build" --parallel "$(nproc)" --target "$t" >"$build/$t.build.log" 2>&1; then
    echo "-- $t: build failed (see $build/$t.build.log)"
    status=1
  fi
done

# Targets whose every input must be answered quickly: a page message, or a message payload that
# reaches the link-preview resolver, taking seconds is a fault in itself.
declare -A timeouts=([bridge_message]=2 [messages_payload]=2)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
while IFS= read -r -d '' bin; do
  name="$(basename "$bin")"
  name="${name#fuzz_}"
  mkdir -p "$work/$name"
  dirs=("$work/$name")  # new inputs go here, never into the checked-in seeds
  [ -d "$root/fuzz/corpus/$name" ] && dirs+=("$root/fuzz/corpus/$name")
  echo "-- fuzz_$name (${seconds}s)"
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout="${timeouts[$name]:-10}" -print_final_stats=0 \
      -artifact_prefix="$work/" "${dirs[@]}" >"$work/$name.log" 2>&1; then
    tail -n 40 "$work/$name.log"
    cp "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$build/" 2>/dev/null || true
    echo "-- fuzz_$name FAILED (inputs copied to $build)"
    status=1
  fi
done < <(find "$build/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -print0 2>/dev/null | sort -z)
exit "$status"
