#!/usr/bin/env bash
# One command from a fresh clone: install what is missing, build and install
# _vardle into .venv, then run a short example read.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
.venv/bin/python -m pip install -q --no-build-isolation .
.venv/bin/python examples/quickstart.py "$@"
