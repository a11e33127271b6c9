#!/usr/bin/env bash
# Builds the release benchmarks and runs each one; every benchmark measures its peer in the same
# run and prints the ratio. Benchmark data lives in temporary directories and is removed again.
# Name benchmarks to run only those: scripts/bench.sh scan crc
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" \
    --target bench_manifest bench_scan bench_crc bench_crc_peer bench_inflate bench_delta \
    bench_delta_zstd bench_download bench_sha256 Crownfall crownfall-publish

benches=("$@")
[[ ${#benches[@]} -gt 0 ]] || benches=(manifest scan crc inflate delta delta_zstd download sha256 check publish)
for bench in "${benches[@]}"; do
    echo "=== $bench"
    case "$bench" in
        download) bench/download.sh build/release ;;
        check) bench/check.sh build/release ;;
        publish) bench/publish.sh build/release ;;
        *) (cd build/release/bench && "./bench_$bench") ;;
    esac
done
