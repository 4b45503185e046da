#!/usr/bin/env bash
# The main job on the bundled example project (run scripts/setup.sh first):
# builds every cell of examples/photonics into examples/photonics/build, with
# the package installed in .venv (PLANTEGRA_VENV names another virtual
# environment, as it does for the set-up).
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${PLANTEGRA_VENV:-.venv}
[ -x "$venv/bin/python" ] || { echo "run-example: no virtual environment $venv: run scripts/setup.sh first" >&2; exit 1; }
python=$(cd "$venv/bin" && pwd)/python
cd examples/photonics
exec "$python" -m plantegra make-circuits "$@"
