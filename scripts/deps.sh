#!/usr/bin/env bash
# Installs everything the build and tests need: Debian 12 packages, then the PyPI packages into .venv.
set -euo pipefail
source "$(dirname "$0")/env.sh"
# clang and libclang-rt-14-dev (libFuzzer) build the YAML loader's fuzzer (tests/fuzz/run.sh); python3-venv,
# python3-dev and python3-pip give the system interpreter what the virtual environment and the module need.
APT_PACKAGES="build-essential cmake ninja-build ccache libeigen3-dev libyaml-cpp-dev libfmt-dev libgtest-dev clang
  libclang-rt-14-dev python3 python3-venv python3-dev python3-pip"
missing=""
for p in $APT_PACKAGES; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    # Installing needs root; without sudo, say what to run as root instead of failing on "sudo: command not found".
    if ! command -v sudo >/dev/null 2>&1; then
      echo "deps: these Debian packages are missing:$missing" >&2
      echo "deps: installing them needs root, and sudo is not installed. Run as root:" >&2
      echo "  apt-get update && apt-get install -y$missing" >&2
      echo "deps: then run this script again." >&2
      exit 1
    fi
    SUDO="sudo"
  fi
  echo "deps: installing apt packages:$missing"
  echo "deps: apt-get update (reading the package lists)"
  $SUDO apt-get update -qq
  # apt is quiet when piped; name each package as it is fetched and set up, so a long install shows progress
  # (line-buffered filters: Debian's awk, mawk, holds its input back in blocks).
  # Its errors (stderr) bypass the filter and reach the terminal as they are.
  echo "deps: apt-get install (about 2 minutes on a fresh machine)"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q -o Dpkg::Progress-Fancy=0 $missing \
    | { grep --line-buffered -E '^(Get:|Setting up )' || true; } | sed -u -e 's/^/  /'
fi
if [ ! -x "$PY" ]; then
  echo "deps: creating the virtual environment $VENV with $(command -v python3) ($(python3 --version 2>&1))"
  python3 -m venv "$VENV"
fi
echo "deps: installing the Python packages into $VENV"
"$PY" -m pip install -q --disable-pip-version-check "pybind11==3.1.0" "scikit-build-core>=0.10" numpy scipy \
  pytest matplotlib
