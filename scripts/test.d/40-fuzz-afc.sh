#!/bin/sh
# Brief smoke run of the file-service fuzz targets (packet reader, listing patterns).
# Needs clang 16 (clang 14 cannot compile std::expected); skipped when it is missing.
set -eu
command -v clang++-16 >/dev/null 2>&1 || { echo "fuzz-afc: clang++-16 not installed, skipped"; exit 0; }
src=$(cd "$(dirname "$0")/../.." && pwd)
build=${TOVRAX_BUILD_DIR:-$src/build}-fuzz-afc
cmake -S "$src" -B "$build" -G Ninja -DTOVRAX_FUZZ=ON -DTOVRAX_TESTS=OFF \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 \
  "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null
cmake --build "$build" --target fuzz_afc_packet fuzz_afc_pattern >/dev/null
for t in afc_packet afc_pattern; do
  work=$(mktemp -d)
  cp "$src/fuzz/corpus/$t/"* "$work/"
  "$build/fuzz/fuzz_$t" -max_total_time=10 "$work" >/dev/null 2>&1 || { echo "fuzz_$t failed"; rm -rf "$work"; exit 1; }
  rm -rf "$work"
done
echo "fuzz-afc: ok"
