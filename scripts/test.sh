#!/usr/bin/env bash
# Runs the test suite against the package installed in .venv (scripts/setup.sh
# builds it; PLANTEGRA_VENV names another virtual environment, as it does for
# the set-up). Extra arguments go to pytest. Where the machine allows it, the
# suite runs in a private network namespace, so that a viewer (or anything
# else) listening on 127.0.0.1:7777 does not meet the tests' own.
set -euo pipefail
cd "$(dirname "$0")/.."
venv=${PLANTEGRA_VENV:-.venv}
[ -x "$venv/bin/python" ] || { echo "test: no virtual environment $venv: run scripts/setup.sh first" >&2; exit 1; }
cmd=("$venv"/bin/python -m pytest -q -p no:cacheprovider "$@")
if [ "${PLANTEGRA_NO_NETNS:-0}" = 1 ] || ! unshare -n true 2>/dev/null; then
  echo "test: no private network namespace here; using the machine's loopback" >&2
elif ! command -v ip >/dev/null; then
  # netns-run brings the namespace's loopback up with ip (Debian's iproute2,
  # which scripts/setup.sh installs).
  echo "test: no ip command (Debian's iproute2) for a private network namespace; using the machine's loopback" >&2
else
  exec scripts/netns-run "${cmd[@]}"
fi
exec "${cmd[@]}"
