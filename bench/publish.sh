#!/usr/bin/env bash
# Benchmark of the publishing tool against its peers, measured in the same run:
#   delta size  : ours (gzip -9 as served) vs xdelta3 -e -9 -S none | gzip -9, beside
#                 zstd -19 --patch-from and bsdiff
#   delta time  : ours (encode and the engine's rebuild check) vs xdelta3's encode
#   throughput  : publishing the whole new tree vs tar c | pigz of the same tree
# over two release pairs fetched once with `npm pack` (bench/publish_fetch.sh).
#   bench/publish.sh [BUILD_DIR]    (default build/release; builds crownfall-publish first)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
[[ -d "$build" ]] || cmake --preset release -S "$root" >/dev/null
cmake --build "$build" --target crownfall-publish >/dev/null
publish=$build/publish/crownfall-publish
for tool in xdelta3 bsdiff zstd pigz gzip; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/deps.sh installs it)"; exit 1; }
done
cache=$("$root/bench/publish_fetch.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

# Sums over every file that both releases hold and that changed.
delta_pair() {
    local label=$1 old=$2 new=$3
    local ours=0 ours_time=0 xd=0 xd_time=0 zs=0 bs=0 files=0
    while IFS= read -r -d '' file; do
        local relative=${file#"$new"/}
        [[ -f "$old/$relative" ]] || continue
        cmp -s "$old/$relative" "$file" && continue
        files=$((files + 1))
        local start end
        start=$(now)
        "$publish" --make-delta "$old/$relative" "$file" "$work/ours.delta" >/dev/null
        end=$(now)
        ours_time=$(awk -v t="$ours_time" -v s="$start" -v e="$end" 'BEGIN { print t + e - s }')
        ours=$((ours + $(gzip -9 -c "$work/ours.delta" | wc -c)))
        start=$(now)
        xdelta3 -e -9 -S none -f -s "$old/$relative" "$file" "$work/xd.vcdiff"
        end=$(now)
        xd_time=$(awk -v t="$xd_time" -v s="$start" -v e="$end" 'BEGIN { print t + e - s }')
        xd=$((xd + $(gzip -9 -c "$work/xd.vcdiff" | wc -c)))
        zstd -q -f -19 --patch-from="$old/$relative" "$file" -o "$work/zstd.patch" 2>/dev/null
        zs=$((zs + $(wc -c <"$work/zstd.patch")))
        bsdiff "$old/$relative" "$file" "$work/bsdiff.patch"
        bs=$((bs + $(wc -c <"$work/bsdiff.patch")))
    done < <(find "$new" -type f -print0 | sort -z)
    printf '%-26s %2d files  ours %9d B %6.2f s | xdelta3+gzip %9d B %6.2f s | zstd %9d B | bsdiff %9d B | size ratio %s, time ratio %s\n' \
        "$label" "$files" "$ours" "$ours_time" "$xd" "$xd_time" "$zs" "$bs" \
        "$(ratio "$ours" "$xd")" "$(ratio "$ours_time" "$xd_time")"
}

# Best of three wall-clock times of a command.
best_of_three() {
    local best=""
    for _ in 1 2 3; do
        rm -rf "$work/out" "$work/tree.tgz"
        local start end
        start=$(now)
        "$@" >/dev/null
        end=$(now)
        best=$(awk -v b="$best" -v s="$start" -v e="$end" 'BEGIN { t = e - s; print (b == "" || t < b) ? t : b }')
    done
    echo "$best"
}

throughput() {
    local label=$1 tree=$2
    local bytes ours peer
    bytes=$(du -sb "$tree" | cut -f1)
    ours=$(best_of_three "$publish" --version 1.0.0 --timestamp 1600000000 "$tree" "$work/out")
    peer=$(best_of_three sh -c "tar cf - -C '$(dirname "$tree")' '$(basename "$tree")' | pigz > '$work/tree.tgz'")
    printf '%-26s %6.1f MB  publish %6.2f s | tar c | pigz %6.2f s | time ratio %s (%d cores)\n' \
        "$label" "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "$ours" "$peer" \
        "$(ratio "$ours" "$peer")" "$(nproc)"
}

trees=$cache/trees
delta_pair "esbuild 0.19.11 -> 0.19.12" "$trees/@esbuild_linux-x64@0.19.11" "$trees/@esbuild_linux-x64@0.19.12"
delta_pair "typescript 5.3.2 -> 5.3.3" "$trees/typescript@5.3.2" "$trees/typescript@5.3.3"
throughput "typescript 5.3.3 tree" "$trees/typescript@5.3.3"
throughput "esbuild 0.19.12 tree" "$trees/@esbuild_linux-x64@0.19.12"
