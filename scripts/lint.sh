#!/usr/bin/env bash
# The tree's static checks: clang-format over every C++ file, then a build with clang (whose
# thread-safety analysis checks the GUARDED_BY annotations, as errors) and clang-tidy with
# .clang-tidy over the program's own sources. Exits non-zero on the first kind that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "=== clang-format"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "=== clang (thread-safety analysis)"
cmake --preset clang >/dev/null
cmake --build --preset clang -j "$jobs"

echo "=== clang-tidy"
git ls-files 'platform/*.cpp' 'shared/*.cpp' 'patcher/*.cpp' 'Source/*.cpp' 'publish/*.cpp' \
    'tools/*.cpp' |
    xargs -P "$jobs" -n 4 clang-tidy -p build/clang --quiet 2> >(grep -v "warnings\? generated" >&2)
