#!/usr/bin/env bash
# Sets up a fresh machine: Debian packages (the C++ compiler, the chosen
# Python's headers and venv module, the tools that the tests and the package
# use), a Python virtual environment in .venv, and the package built from
# source into it. Safe to run again. Every installer's output is shown when it
# fails; nothing is hidden.
#
#   PLANTEGRA_PYTHON  the interpreter for a new virtual environment (a Python
#                     3.12, 3.13 or 3.11); unset, Python 3.12 is looked for on
#                     the PATH and in pyenv, then 3.13, then 3.11
#   PLANTEGRA_VENV    the virtual environment's folder (default .venv)
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "setup: $*" >&2; }
stop() { say "$*"; exit 1; }

source scripts/python.sh
venv=${PLANTEGRA_VENV:-.venv}
get_one="install one with pyenv (pyenv install 3.12) or your system's packages, or name one in PLANTEGRA_PYTHON"

# The interpreter for a new virtual environment: PLANTEGRA_PYTHON when it is
# set, else the first supported version found on the PATH or in pyenv.
pick_python() {
  local v
  if [ -n "${PLANTEGRA_PYTHON:-}" ]; then
    v=$(py_version "$PLANTEGRA_PYTHON")
    [ -n "$v" ] || stop "PLANTEGRA_PYTHON=$PLANTEGRA_PYTHON does not run; plantegra needs $supported_text"
    is_supported "$v" || stop "PLANTEGRA_PYTHON=$PLANTEGRA_PYTHON is Python $v; plantegra needs $supported_text: $get_one"
    echo "$PLANTEGRA_PYTHON"; return
  fi
  for v in "${supported_pythons[@]}"; do
    find_python "$v" && return
  done
  v=$(py_version python3)
  stop "plantegra needs $supported_text, and this machine has none on the PATH or in pyenv${v:+ (python3 is Python $v)}: $get_one"
}

# Before anything is installed: PLANTEGRA_VENV must name a folder, or a place
# where one can be made; a file there, or a link to nothing, would fail only
# once the Debian packages are in.
if [ -L "$venv" ] && [ ! -e "$venv" ]; then
  stop "the virtual environment $venv is a symbolic link to $(readlink "$venv"), which does not exist: make that folder, remove the link, or set PLANTEGRA_VENV to another folder"
elif [ -e "$venv" ] && [ ! -d "$venv" ]; then
  stop "the virtual environment $venv is a file, not a folder: remove it, or set PLANTEGRA_VENV to another folder"
fi

# Before anything is installed: the Python that the virtual environment has,
# or will be made with, must be one that plantegra supports. A virtual
# environment is there when its python or its pyvenv.cfg is, also when its
# python no longer runs (a link left dangling by an uninstalled Python, or one
# that this user may not run): making a new one over it would mix two.
if [ -e "$venv/bin/python" ] || [ -L "$venv/bin/python" ] || [ -e "$venv/pyvenv.cfg" ]; then
  v=$(py_version "$venv/bin/python")
  is_supported "$v" \
    || stop "the virtual environment $venv has ${v:+Python }${v:-a Python that does not run}; plantegra needs $supported_text: remove $venv and run again"
  if [ -n "${PLANTEGRA_PYTHON:-}" ] && [ "$(py_version "$PLANTEGRA_PYTHON")" != "$v" ]; then
    stop "PLANTEGRA_PYTHON=$PLANTEGRA_PYTHON is not the Python $v of the virtual environment $venv: remove $venv, or set PLANTEGRA_VENV to another folder"
  fi
  # Everything below installs with the environment's own pip.
  "$venv/bin/python" -c "import pip" >/dev/null 2>&1 \
    || stop "the virtual environment $venv has no pip (it was made with --without-pip): remove $venv and run again, or add pip with $venv/bin/python -m ensurepip"
  say "using the virtual environment $venv (Python $v)"
  py=""
  prefix=$(py_base_prefix "$venv/bin/python")
else
  py=$(pick_python)
  say "using $("$py" --version 2>&1) ($py) for a new virtual environment $venv"
  v=$(py_version "$py")
  prefix=$(py_base_prefix "$py")
fi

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

# The build: a C++ compiler (g++ brings gcc and the linker too, for the
# dependencies that pip builds from source), and make, which GCC's link-time
# optimiser runs to compile a module's parts in parallel (without it, it
# compiles them one after another and warns). CMake and Ninja come from the
# Python package registry into the virtual environment below, the same
# release on every machine. The system's own Python (installed in /usr, such
# as Debian's python3.11 or python3.13) keeps its headers and its venv module
# in packages of their own; a Python of pyenv or built by hand has both.
apt_packages=(g++ make)
if [ "$prefix" = /usr ]; then
  apt_packages+=("python$v-dev")
  [ -z "$py" ] || apt_packages+=("python$v-venv")
fi
# scripts/test.sh: ip, to bring up the loopback of its private network
# namespace. The package: Graphviz for the cell graph, chromium for the
# viewer's page tests, ngspice to read the decks that emit_deck writes.
apt_packages+=(iproute2 graphviz libgraphviz-dev pkg-config chromium chromium-driver ngspice)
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

if [ -n "$py" ]; then
  say "creating the virtual environment $venv"
  run_step "$py" -m venv "$venv"
fi

# The build runs without isolation (so that the CMake cache in _build stays
# valid between runs); its tools, and setuptools and wheel for dependencies
# that pip must build from source, come first.
say "installing the build tools (scikit-build-core, nanobind, CMake, Ninja) into $venv"
run_step "$venv"/bin/python -m pip install --upgrade pip
run_step "$venv"/bin/python -m pip install "scikit-build-core>=0.10" "nanobind==3.1.0" "cmake>=3.18" ninja \
  setuptools wheel
say "building and installing plantegra with its dependencies"
run_step "$venv"/bin/python -m pip install --no-build-isolation ".[test]"
if [ "$v" = 3.13 ]; then
  # vlsirtools 7.0.0 declares Requires-Python <3.13, yet its netlisters run on
  # 3.13 (the suite writes spectre, xyce and ngspice text through it there).
  # pyproject.toml asks for it below 3.13 only, so that pip's resolver
  # accepts the package; here it is installed past its declaration, with
  # its own requirements installed first as pinned, so that `pip check`
  # stays clean.
  say "installing vlsirtools 7.0.0, which declares Python <3.13, on Python 3.13"
  run_step "$venv"/bin/python -m pip install "vlsir==7.0.0" numpy pandas
  run_step "$venv"/bin/python -m pip install --no-deps --ignore-requires-python "vlsirtools==7.0.0"
fi
"$venv"/bin/python -c "import plantegra.core.communication" \
  || { say "the package did not build or install"; exit 1; }
if [ "${PLANTEGRA_FUZZ:-0}" = 1 ]; then
  # atheris and the instrumented deck reader, in _build/fuzz only
  say "building the fuzz build"
  run_step env PLANTEGRA_PYTHON="$venv/bin/python" bash fuzz/run_fuzz.sh build
fi
say "done: $venv is ready"
