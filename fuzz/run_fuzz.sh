#!/usr/bin/env bash
# Bounded fuzz run of the deck reader: fuzz/run_fuzz.sh [SECONDS] [python]
# Prints libFuzzer's statistics; a finding stops the run with its input saved
# as crash-* / timeout-* in fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
py=${2:-/work/main/.venv/bin/python}
corpus=$(mktemp -d)
cp fuzz/seeds/* "$corpus"/
mkdir -p fuzz/findings
PYTHONPATH=src:standins${PYTHONPATH:+:$PYTHONPATH} "$py" fuzz/fuzz_load_deck.py \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -dict=fuzz/deck.dict -artifact_prefix=fuzz/findings/ -print_final_stats=1 "$corpus" 2>&1 \
  | grep -E "^#[0-9]+ *(DONE|INITED|pulse)|stat::|ERROR|Error|Traceback|AssertionError|==" || true
rm -rf "$corpus"
