#!/usr/bin/env bash
# Builds the YAML loader fuzzer with clang (libFuzzer + AddressSanitizer) and runs it from the seed corpus.
#   tests/fuzz/run.sh [seconds]     (default 60)
# New inputs go to a scratch corpus under the build directory; the seeds in tests/fuzz/corpus stay as they are.
# A crash, leak or hang stops the run with a non-zero status and leaves the reproducer in build/fuzz.
set -euo pipefail
SECONDS_TO_RUN="${1:-60}"
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
OUT="$ROOT/build/fuzz"
mkdir -p "$OUT/corpus"
CXX="${CXX_FUZZ:-clang++}"
"$CXX" -std=c++17 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
  -fno-sanitize-recover=undefined -I"$ROOT" -I/usr/include/eigen3 \
  "$ROOT"/tests/fuzz/fuzz_load_string.cpp "$ROOT"/netlist/*.cpp "$ROOT"/circuit/*.cpp \
  -lyaml-cpp -lfmt -lpthread -o "$OUT/fuzz_load_string"
cd "$OUT"
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" ./fuzz_load_string -max_total_time="$SECONDS_TO_RUN" \
  -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1 corpus "$ROOT/tests/fuzz/corpus"
