#!/usr/bin/env bash
# Coverage-guided fuzzing of the deck reader and the YAML writer, with
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   fuzz/run_fuzz.sh build                            builds only
#   fuzz/run_fuzz.sh deck|values|yaml [RUNS] [WORKERS]   fuzzes one target
#
# "deck" reads each input as a whole deck (records, netlist, placements, and
# the same text through the composable line stages, which must agree);
# "values" reads it as one setting value, expression and placement comment;
# "yaml" makes a document of it and writes it with convert-deck's writer,
# which must give yaml.safe_dump's text.
# RUNS inputs in all (default 100000), shared among WORKERS parallel processes
# (default 1) in jobs of at most 250000 inputs, so that a finding ends only its
# job; FUZZ_SECONDS bounds the time of each job instead when it is set.
#
# Everything is built into _build/fuzz/ and nothing else is touched (the
# development build and .venv stay as they are): atheris from source with
# Debian's clang, so that its sanitizer runtimes with libFuzzer built in match
# the compiler, and the deck reader compiled by that clang with coverage
# instrumentation (-fsanitize=fuzzer-no-link) and both sanitizers. The
# instrumented module is loaded under LD_PRELOAD of atheris's
# asan_with_fuzzer.so. Needs Debian's clang and libclang-rt-dev
# (PLANTEGRA_FUZZ=1 bash scripts/setup.sh installs them) and .venv.
#
# The corpus grows in _build/fuzz/corpus/<target>/ (seeded from tests/data
# and fuzz/seeds), libFuzzer's whole output goes to the terminal and to
# _build/fuzz/logs/<target>/, and a finding is saved in fuzz/findings/.
set -euo pipefail
caller=$(pwd)
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/_build/fuzz
py=${PLANTEGRA_PYTHON:-$root/.venv/bin/python}
# an absolute path, so that CMake finds this very interpreter (a relative one
# is the caller's, and a bare name one on the PATH); no symlink is followed,
# which would leave the virtual environment
case $py in
  /*) ;;
  */*) py=$caller/$py ;;
  *) py=$(command -v "$py" || echo "$py") ;;
esac
atheris_version=3.0.0

say() { echo "run_fuzz: $*" >&2; }

[ -x "$py" ] || { say "no Python at $py: run scripts/setup.sh first (or set PLANTEGRA_PYTHON)"; exit 1; }
command -v clang >/dev/null && command -v clang++ >/dev/null \
  || { say "Debian's clang is missing: run PLANTEGRA_FUZZ=1 bash scripts/setup.sh"; exit 1; }
[ -f "$(clang -print-file-name=libclang_rt.fuzzer_no_main-x86_64.a)" ] \
  || { say "libFuzzer is missing (libclang-rt-dev): run PLANTEGRA_FUZZ=1 bash scripts/setup.sh"; exit 1; }

build_atheris() {
  local site=$out/atheris
  if [ -f "$site/.built-$atheris_version" ]; then return; fi
  say "building atheris $atheris_version from source with $(clang --version | head -1) (a few minutes, once)"
  rm -rf "$site"
  mkdir -p "$out"
  local log=$out/atheris-build.log
  if ! CLANG_BIN=$(command -v clang) CC=clang CXX=clang++ "$py" -m pip install --no-binary atheris \
      "atheris==$atheris_version" --target "$site" >"$log" 2>&1; then
    cat "$log" >&2
    say "atheris did not build"
    exit 1
  fi
  [ -f "$site/asan_with_fuzzer.so" ] || { cat "$log" >&2; say "atheris built no asan_with_fuzzer.so"; exit 1; }
  touch "$site/.built-$atheris_version"
}

source scripts/cmake-tools.sh
cmake=$(build_tool "$(dirname "$py")" cmake)
ninja=$(build_tool "$(dirname "$py")" ninja)
[ -n "$cmake" ] && [ -n "$ninja" ] \
  || { say "no cmake or ninja beside $py or on the PATH: run scripts/setup.sh first"; exit 1; }

build_module() {
  local flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=vptr,function"
  flags+=" -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g"
  say "building the instrumented deck reader and convert-deck in _build/fuzz/cmake"
  local generator
  cmake_generator "$out/cmake" "$ninja"
  # No link-time optimisation: the instrumented objects are linked as they
  # are (clang's ThinLTO through the system linker also fails on nanobind's
  # archive).
  "$cmake" -S . -B "$out/cmake" "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DPLANTEGRA_INPLACE=OFF -DPython_EXECUTABLE="$py" >"$out/cmake-configure.log" 2>&1 \
    || { cat "$out/cmake-configure.log" >&2; exit 1; }
  "$cmake" --build "$out/cmake" --target core_load_deck cli_convert_deck -j "$(nproc)" >"$out/cmake-build.log" 2>&1 \
    || { cat "$out/cmake-build.log" >&2; exit 1; }
  # the package's Python files with the instrumented module beside them
  rm -rf "$out/pkg"
  mkdir -p "$out/pkg"
  (cd src && find plantegra -name '*.py' -not -path '*/__pycache__/*' -exec cp --parents {} "$out/pkg/" \;)
  cp "$out"/cmake/load_deck*.so "$out/pkg/plantegra/core/"
  cp "$out"/cmake/convert_deck*.so "$out/pkg/plantegra/core/cli/"
  # grep reads the whole list: stopping at the first match would end nm with
  # SIGPIPE, which pipefail reports as a failure
  nm -D "$out"/pkg/plantegra/core/load_deck*.so | grep -c __sanitizer_cov >/dev/null \
    || { say "the module carries no coverage instrumentation"; exit 1; }
}

mkdir -p "$out"
build_atheris
build_module
[ "${1:-}" = build ] && { say "built: $out"; exit 0; }

target=${1:-deck}
runs=${2:-100000}
workers=${3:-1}
case $target in
  deck) script=fuzz/fuzz_load_deck.py; max_len=4096 ;;
  values) script=fuzz/fuzz_values.py; max_len=512 ;;
  yaml) script=fuzz/fuzz_yaml_writer.py; max_len=1024 ;;
  *) say "unknown target '$target' (deck, values or yaml)"; exit 2 ;;
esac

corpus=$out/corpus/$target
logs=$out/logs/$target
mkdir -p "$corpus" "$logs" fuzz/findings
rm -f "$logs"/*.log
for f in tests/data/*.sp fuzz/seeds/*; do cp "$f" "$corpus/seed-$(basename "$(dirname "$f")")-$(basename "$f")"; done

export LD_PRELOAD=$out/atheris/asan_with_fuzzer.so
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
symbolizer=$(command -v llvm-symbolizer || ls /usr/bin/llvm-symbolizer-* 2>/dev/null | head -1 || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
# Python's objects through the sanitizer's allocator too, so a reference the
# module drops too early shows up as a use after free
export PYTHONMALLOC=malloc
export PYTHONPATH=$out/atheris:$out/pkg:$root/fuzz:$root/standins
args=(-timeout=10 -rss_limit_mb=4096 -max_len=$max_len -dict=fuzz/deck.dict
      -artifact_prefix="$root/fuzz/findings/" -print_final_stats=1)

# One worker: jobs of at most `chunk` inputs until its share is done. The
# workers share the corpus folder and read each other's finds as they go.
chunk=250000
worker() {
  local w=$1 left=$2 k=0 n log
  while ((left > 0)); do
    n=$((left < chunk ? left : chunk))
    log=$logs/worker-$w-job-$k.log
    if [ -n "${FUZZ_SECONDS:-}" ]; then
      "$py" "$script" "${args[@]}" -max_total_time="$FUZZ_SECONDS" "$corpus" >"$log" 2>&1 || true
      return
    fi
    "$py" "$script" "${args[@]}" -runs="$n" "$corpus" >"$log" 2>&1 || true
    left=$((left - n))
    k=$((k + 1))
  done
}

say "fuzzing '$target': $runs inputs on $workers worker(s); logs in $logs"
if [ "$workers" -eq 1 ]; then
  "$py" "$script" "${args[@]}" ${FUZZ_SECONDS:+-max_total_time=$FUZZ_SECONDS} -runs="$runs" "$corpus" 2>&1 \
    | tee "$logs/worker-0-job-0.log" || true
else
  pids=()
  for ((w = 0; w < workers; w++)); do
    worker "$w" $(((runs + workers - 1) / workers)) &
    pids+=($!)
  done
  wait "${pids[@]}"
  # every line but the progress lines of new inputs
  for f in "$logs"/worker-*.log; do
    echo "== $f"
    grep -vE $'^#[0-9]+\t(NEW|REDUCE|pulse) ' "$f" || true
  done
fi
# the coverage that the whole corpus reaches, in one pass
"$py" "$script" -runs=0 -max_len=$max_len "$corpus" 2>&1 | grep -E "INITED|Loaded" | tee "$logs/corpus.log" || true
total=$(cat "$logs"/worker-*.log | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
found=$(grep -lE "^==[0-9]+==ERROR|^SUMMARY|Uncaught Python exception|deadly signal|ERROR: libFuzzer" "$logs"/worker-*.log || true)
say "'$target': $total inputs run; corpus $(ls "$corpus" | wc -l) files"
if [ -n "$found" ]; then
  say "findings in: $found (inputs saved in fuzz/findings/)"
  exit 1
fi
