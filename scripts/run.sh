#!/usr/bin/env bash
# Builds the program for Linux and runs it, printing the page address.
# Extra arguments go to the program, e.g. --no-net-config.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh demo
cmake --preset linux >/dev/null
cmake --build --preset linux >/dev/null
exec build/linux/src/tolvaris-rescue --no-browser "$@"
