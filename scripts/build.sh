#!/usr/bin/env bash
# Installs what is missing, then configures and builds one preset
# (default: release) including Quarn.app. Usage: build.sh [asan|release]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
bash scripts/deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
