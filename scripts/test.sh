#!/usr/bin/env bash
# Builds the core library, the C++ tests and the module, runs every C++ and Python test and the netlist fuzzer,
# then both suites again under the address and undefined-behaviour sanitizers, and ends with a banner naming
# each stage and its count. JOBS sets the parallelism of the builds and of ctest (default: all cores); pytest
# runs in one process.
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$ROOT"
bash scripts/deps.sh
mkdir -p build
: >"$STAGES"
BUILD=build/test
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_TESTS=ON -DPython_EXECUTABLE="$PY" >/dev/null
echo "test: building the library, the C++ tests and the module in $BUILD"
cmake --build "$BUILD" -j "$JOBS"
echo "test: running the C++ tests"
(cd "$BUILD" && ctest --output-on-failure -j "$JOBS") 2>&1 | tee "$BUILD/ctest.log"
stage "C++ tests (ctest)" "$(ctest_count "$BUILD/ctest.log")"
echo "test: running the Python tests (a dot a test)"
PYTHONPATH="$ROOT/$BUILD${PYTHONPATH:+:$PYTHONPATH}" "$PY" -m pytest -q tests/python 2>&1 | tee "$BUILD/pytest.log"
stage "Python tests (pytest)" "$(pytest_count "$BUILD/pytest.log")"

# The fuzzer's progress goes to a log; only its summary is shown.
FUZZ_SECONDS=60
echo "fuzz: running the netlist fuzzer for $FUZZ_SECONDS s (progress in build/fuzz.log)"
bash tests/fuzz/run.sh "$FUZZ_SECONDS" >build/fuzz.log 2>&1 &
fuzz_pid=$!
# The fuzzer says nothing until it ends: say every 20 s that it is still running.
waited=0
while kill -0 "$fuzz_pid" 2>/dev/null; do
  sleep 1; waited=$((waited + 1))
  if [ $((waited % 20)) = 0 ] && kill -0 "$fuzz_pid" 2>/dev/null; then echo "fuzz: still running ($waited s)"; fi
done
if ! wait "$fuzz_pid"; then
  tail -n 60 build/fuzz.log
  echo "fuzz: FAILED (full log: build/fuzz.log; the reproducer is in build/fuzz)"
  exit 1
fi
runs="$(sed -n 's/^stat::number_of_executed_units: *//p' build/fuzz.log | tail -n 1)"
corpus="$(grep -oE 'corp: [0-9]+' build/fuzz.log | tail -n 1 | cut -d' ' -f2)"
echo "fuzz: $runs runs in $FUZZ_SECONDS s, corpus $corpus inputs, no crash, leak or hang"
stage "Netlist fuzzer" "$runs runs in $FUZZ_SECONDS s, no crash"

TARVEX_DEPS_DONE=1 STAGES="$STAGES" bash scripts/test_sanitize.sh
print_stages
