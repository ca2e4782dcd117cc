#!/usr/bin/env bash
# Installs what is missing, then configures and builds one preset (default:
# release). Without targets it builds Quarn.app and what running it needs;
# with targets it builds those (e.g. "all").
# Usage: build.sh [asan|release] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(bundle quarn-screenshot)
bash scripts/deps.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target "${targets[@]}"
