#!/usr/bin/env bash
# Installs the dependencies, builds and installs the _tarvex module into .venv, then runs the buck converter
# example. Afterwards: `source .venv/bin/activate` (or call .venv/bin/python directly).
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$ROOT"
bash scripts/deps.sh
echo "setup: building and installing _tarvex (about 3 minutes on 4 cores; compile progress below)"
# pip is silent while the build runs: keep its verbose log and show only the compiler's progress lines, each as
# it comes (line-buffered filters: Debian's awk, mawk, holds its input back in blocks).
mkdir -p build
if ! CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" "$PY" -m pip install -v --no-build-isolation --disable-pip-version-check . \
  2>&1 | tee build/setup-pip.log | { grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\]' || true; } \
  | sed -u -e 's/^ */  /'; then
  tail -n 40 build/setup-pip.log
  exit 1
fi
echo "setup: _tarvex installed in $VENV (full build log: build/setup-pip.log)"
"$PY" examples/buck_converter.py
echo "setup: done. Use it with: source .venv/bin/activate"
