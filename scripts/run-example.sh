#!/usr/bin/env bash
# The main job on the bundled example project (run scripts/setup.sh first):
# builds every cell of examples/photonics into examples/photonics/build.
set -euo pipefail
cd "$(dirname "$0")/../examples/photonics"
exec ../../.venv/bin/python -m plantegra make-circuits "$@"
