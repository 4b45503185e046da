#!/usr/bin/env bash
# The main job on the bundled example project (run scripts/setup.sh first).
set -euo pipefail
cd "$(dirname "$0")/.."
exec .venv/bin/python -c "import plantegra.core.communication as c, plantegra.models as m; c.send_message(m.ShowMessage(mime='plain', content='hello from plantegra'))"
