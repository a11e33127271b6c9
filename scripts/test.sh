#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite: the normal build, then
# under AddressSanitizer + UndefinedBehaviorSanitizer, under ThreadSanitizer, and the fuzz
# targets for a bounded time. Name presets to run only those: scripts/test.sh dev asan
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(dev asan tsan fuzz)
jobs=$(nproc)

for preset in "${presets[@]}"; do
    echo "=== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
