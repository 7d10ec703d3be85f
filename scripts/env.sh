# Sourced by the other scripts: the repository root, the virtual environment every step uses, and JOBS.
# Debian 12 refuses pip installs into its own interpreter, so everything goes into .venv in the repository;
# a private interpreter (pyenv, conda) works the same way.
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
PY="$VENV/bin/python"
JOBS="${JOBS:-$(nproc)}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
# Python writes to a pipe in blocks; unbuffered, pip's build lines and pytest's progress show as they happen.
export PYTHONUNBUFFERED=1

# The stage banner: each stage adds one line to $STAGES; test.sh prints them all at the end.
STAGES="${STAGES:-$ROOT/build/stages.txt}"
stage() { printf '  %-26s %s\n' "$1" "$2" >>"$STAGES"; }
print_stages() {
  echo "==================== all stages passed ===================="
  cat "$STAGES"
  echo "==========================================================="
}
# "100% tests passed out of 535" counts skipped tests among the passed; they are listed after it as
# "  12 - name (Skipped)" under "The following tests did not run:". -> "532 passed, 3 skipped" ("535 passed")
ctest_count() {
  local total skipped
  total="$(sed -n 's/^100% tests passed.* out of \([0-9]*\).*/\1/p' "$1" | tail -n 1)"
  skipped="$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$1" || true)"
  if [ "$skipped" -gt 0 ]; then echo "$((total - skipped)) passed, $skipped skipped"; else echo "$total passed"; fi
}
# "1234 passed, 2 skipped, 1 warning in 81.20s" -> "1234 passed, 2 skipped, 1 warning"
pytest_count() { grep -E '^=* *[0-9]+ passed' "$1" | tail -n 1 | sed -e 's/^=* *//' -e 's/ in [0-9.]*s.*$//'; }
