#!/usr/bin/env bash
# Installs everything the build and tests need (Debian 12 packages and PyPI packages).
set -euo pipefail
# clang and libclang-rt-14-dev (libFuzzer) build the YAML loader's fuzzer (tests/fuzz/run.sh).
APT_PACKAGES="build-essential cmake ninja-build ccache libeigen3-dev libyaml-cpp-dev libfmt-dev libgtest-dev clang libclang-rt-14-dev"
missing=""
for p in $APT_PACKAGES; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi
python3 -m pip install -q "pybind11==3.1.0" "scikit-build-core>=0.10" numpy pytest matplotlib
