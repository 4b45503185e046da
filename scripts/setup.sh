#!/usr/bin/env bash
# Sets up a fresh machine: Debian packages, a Python virtual environment in
# .venv, and the package built from source into it. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(graphviz libgraphviz-dev pkg-config chromium chromium-driver ngspice)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Python 3.12, or else the newest 3.11+ on the machine.
pick_python() {
  local c v best="" bestv=0
  for c in "${PLANTEGRA_PYTHON:-}" python3.12 "$HOME"/.pyenv/versions/3.12*/bin/python3 \
           python3.13 "$HOME"/.pyenv/versions/3.13*/bin/python3 python3.11 \
           "$HOME"/.pyenv/versions/3.11*/bin/python3 python3; do
    [ -n "$c" ] || continue
    command -v "$c" >/dev/null 2>&1 || [ -x "$c" ] || continue
    v=$("$c" -c 'import sys; print(sys.version_info[0]*100+sys.version_info[1])' 2>/dev/null) || continue
    if [ "$v" -eq 312 ]; then echo "$c"; return; fi
    if [ "$v" -ge 311 ] && [ "$v" -gt "$bestv" ]; then best="$c"; bestv=$v; fi
  done
  if [ -n "$best" ]; then
    echo "setup: no Python 3.12 found; using $("$best" --version 2>&1) instead" >&2
    echo "$best"; return
  fi
  echo "setup: no Python 3.12 (or 3.11 or later) found; install one (e.g. with pyenv)" >&2
  exit 1
}

if [ ! -x .venv/bin/python ]; then
  py=$(pick_python)
  "$py" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip 2>/dev/null
.venv/bin/python -m pip install -q "scikit-build-core>=0.10" "nanobind==3.1.0" 2>/dev/null
.venv/bin/python -m pip install -q --no-build-isolation ".[test]" 2>&1 | grep -v "^WARNING: Location" || true
.venv/bin/python -c "import plantegra.core.communication" \
  || { echo "setup: the package did not build or install" >&2; exit 1; }
