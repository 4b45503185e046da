# Sourced by scripts/setup.sh and .ci/run: the Python versions that plantegra
# supports (the preferred first), and how to find one on this machine.
supported_pythons=(3.12 3.13 3.11)
supported_text="Python 3.12, 3.13 or 3.11"

# The interpreter's "major.minor", or nothing when it does not run.
py_version() {
  "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true
}

# The prefix of the installation that the interpreter (or the virtual
# environment's) comes from: /usr for the system's own Python.
py_base_prefix() {
  "$1" -c 'import sys; print(sys.base_prefix)' 2>/dev/null || true
}

is_supported() {
  local s
  for s in "${supported_pythons[@]}"; do [ "$1" = "$s" ] && return 0; done
  return 1
}

# Prints a Python of version $1 ("3.12") from the PATH or pyenv; fails when
# there is none.
find_python() {
  local c
  for c in "python$1" "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$1"*/bin/python3 python3; do
    command -v "$c" >/dev/null 2>&1 || [ -x "$c" ] || continue
    if [ "$(py_version "$c")" = "$1" ]; then echo "$c"; return 0; fi
  done
  return 1
}
