#!/usr/bin/env bash
# Installs the dependencies, builds and installs the _tarvex module, then runs the buck converter example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
python3 -m pip install -q --no-build-isolation .
python3 examples/buck_converter.py
