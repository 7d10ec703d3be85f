#!/usr/bin/env bash
# Builds the core library, the C++ tests and the module, runs every C++ and Python test and the netlist fuzzer,
# then both suites again under the address and undefined-behaviour sanitizers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
BUILD=build/test
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVEX_BUILD_TESTS=ON \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
cmake --build "$BUILD" -j "$(nproc)"
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)")
PYTHONPATH="$PWD/$BUILD${PYTHONPATH:+:$PYTHONPATH}" python3 -m pytest -q tests/python
bash tests/fuzz/run.sh 60
bash scripts/test_sanitize.sh
