#!/usr/bin/env bash
# Installs what is missing, builds the native manager and starts it serving
# the management protocol on standard input and output.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2
cmake --preset linux >/dev/null
cmake --build --preset linux --target korvex-router-manager >/dev/null
exec build/linux/bin/korvex-router-manager serve "$@"
