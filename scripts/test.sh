#!/usr/bin/env bash
# Installs what is missing, runs the static checks (scripts/lint.sh: clang-format, the clang
# build with its thread-safety analysis, clang-tidy), then builds and runs the whole test suite:
# the normal build, then under AddressSanitizer + UndefinedBehaviorSanitizer, under
# ThreadSanitizer, and the fuzz targets for a bounded time. Name presets to run only those
# ("lint" for the static checks): scripts/test.sh lint dev asan
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(lint dev asan tsan fuzz)
jobs=$(nproc)

for preset in "${presets[@]}"; do
    echo "=== $preset"
    if [[ $preset == lint ]]; then
        scripts/lint.sh
        continue
    fi
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done
