#!/usr/bin/env bash
# Installs what is missing, builds the release program and starts it in a demo game directory
# (build/demo), beside the sample text table.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target Crownfall

demo=build/demo
mkdir -p "$demo"
cp build/release/Source/Crownfall "$demo/Crownfall"
cp data/globaltext.txt "$demo/globaltext.txt"
cd "$demo"
exec ./Crownfall "$@"
