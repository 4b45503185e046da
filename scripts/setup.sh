#!/usr/bin/env bash
# Sets up a fresh machine: Debian packages, a Python virtual environment in
# .venv, and the package built from source into it. Safe to run again.
# Every installer's output is shown when it fails; nothing is hidden.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "setup: $*" >&2; }

# Runs a quiet install step; on failure prints everything it said and stops.
run_step() {
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    say "failed: $*"
    exit 1
  fi
  rm -f "$log"
}

apt_packages=(graphviz libgraphviz-dev pkg-config chromium chromium-driver ngspice)
if [ "${PLANTEGRA_FUZZ:-0}" = 1 ]; then
  apt_packages+=(clang libclang-rt-dev llvm)
fi
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing Debian packages: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  run_step $SUDO apt-get update
  run_step env DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
else
  say "Debian packages present"
fi

# Python 3.12, or else the newest 3.11+ on the machine.
pick_python() {
  local c v best="" bestv=0
  for c in "${PLANTEGRA_PYTHON:-}" python3.12 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3 \
           python3.13 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*/bin/python3 python3.11 \
           "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.11*/bin/python3 python3; do
    [ -n "$c" ] || continue
    command -v "$c" >/dev/null 2>&1 || [ -x "$c" ] || continue
    v=$("$c" -c 'import sys; print(sys.version_info[0]*100+sys.version_info[1])' 2>/dev/null) || continue
    if [ "$v" -eq 312 ]; then echo "$c"; return; fi
    if [ "$v" -ge 311 ] && [ "$v" -gt "$bestv" ]; then best="$c"; bestv=$v; fi
  done
  if [ -n "$best" ]; then
    say "no Python 3.12 found; using $("$best" --version 2>&1) instead"
    echo "$best"; return
  fi
  say "no Python 3.12 (or 3.11 or later) found; install one (e.g. with pyenv)"
  exit 1
}

if [ ! -x .venv/bin/python ]; then
  py=$(pick_python)
  say "creating the virtual environment .venv with $("$py" --version 2>&1)"
  run_step "$py" -m venv .venv
else
  say "using the virtual environment .venv ($(.venv/bin/python --version 2>&1))"
fi

# The build runs without isolation (so that the CMake cache in _build stays
# valid between runs); its tools, and setuptools and wheel for dependencies
# that pip must build from source, come first.
say "installing the build tools"
run_step .venv/bin/python -m pip install --upgrade pip
run_step .venv/bin/python -m pip install "scikit-build-core>=0.10" "nanobind==3.1.0" setuptools wheel
say "building and installing plantegra with its dependencies"
run_step .venv/bin/python -m pip install --no-build-isolation ".[test]"
.venv/bin/python -c "import plantegra.core.communication" \
  || { say "the package did not build or install"; exit 1; }
if [ "${PLANTEGRA_FUZZ:-0}" = 1 ]; then
  # atheris and the instrumented deck reader, in _build/fuzz only
  say "building the fuzz build"
  run_step bash fuzz/run_fuzz.sh build
fi
say "done: .venv is ready"
