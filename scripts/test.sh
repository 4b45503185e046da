#!/usr/bin/env bash
# Runs the test suite against the package installed in .venv (scripts/setup.sh
# builds it). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
exec .venv/bin/python -m pytest -q -p no:cacheprovider "$@"
