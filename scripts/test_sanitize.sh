#!/usr/bin/env bash
# Builds the core library, the C++ tests and the module with the address and undefined-behaviour sanitizers in
# their own build directory, then runs every C++ and Python test under them. JOBS sets the parallelism.
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$ROOT"
# test.sh has installed the dependencies already when it calls this script.
[ "${TARVEX_DEPS_DONE:-}" = 1 ] || bash scripts/deps.sh
standalone=0
if [ -z "${TARVEX_DEPS_DONE:-}" ]; then standalone=1; mkdir -p build; : >"$STAGES"; fi
BUILD=build/sanitize
echo "test: building everything again with the address and undefined-behaviour sanitizers in $BUILD"
echo "test: (a second full build, about 15 minutes on 4 cores; compile progress below)"
# -O1 and no link-time optimisation: the checks need no more, and the build stays quick.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF -DTARVEX_BUILD_TESTS=ON -DTARVEX_SANITIZE=ON \
  -DPython_EXECUTABLE="$PY" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

# Any finding ends the test that made it, with a stack trace.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
echo "test: running the C++ tests under the sanitizers"
(cd "$BUILD" && ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1" ctest --output-on-failure -j "$JOBS") 2>&1 \
  | tee "$BUILD/ctest.log"
stage "C++ tests, ASan/UBSan" "$(ctest_count "$BUILD/ctest.log")"

# The interpreter is not built with the sanitizer: its runtime must be loaded first (with the C++ runtime, whose
# exception entry points it intercepts), and the interpreter's own allocations kept for its lifetime are not
# leaks of ours. PYTHONMALLOC=malloc routes Python's small objects through the checked allocator too.
echo "test: running the Python tests under the sanitizers (a dot a test)"
PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
LD_PRELOAD="$PRELOAD" ASAN_OPTIONS="detect_leaks=0" PYTHONMALLOC=malloc \
  PYTHONPATH="$ROOT/$BUILD${PYTHONPATH:+:$PYTHONPATH}" "$PY" -m pytest -q -p no:cacheprovider tests/python 2>&1 \
  | tee "$BUILD/pytest.log"
stage "Python tests, ASan/UBSan" "$(pytest_count "$BUILD/pytest.log")"
[ "$standalone" = 0 ] || print_stages
