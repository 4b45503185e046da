# Sourced by scripts/dev-build and fuzz/run_fuzz.sh: the CMake and Ninja that
# scripts/setup.sh installs beside the Python, else those on the PATH (a
# minimal machine has no make), and the generator of a build folder.

# build_tool DIR NAME: DIR/NAME where it is, else NAME from the PATH, else nothing.
build_tool() {
  if [ -x "$1/$2" ]; then echo "$1/$2"; else command -v "$2" || true; fi
}

# cmake_generator FOLDER NINJA: sets `generator` to the CMake arguments for
# FOLDER: Ninja (the program NINJA) for a new folder or one made with Ninja,
# none for a folder made with another generator, which keeps it.
cmake_generator() {
  generator=(-G Ninja -DCMAKE_MAKE_PROGRAM="$2")
  if [ -f "$1/CMakeCache.txt" ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$1/CMakeCache.txt"; then
    generator=()
  fi
}
