#!/usr/bin/env bash
# Benchmark of the publishing tool against its peers, measured in the same run:
#   delta size  : per release pair, summed over the files both releases hold that changed: the
#                 new files, gzip -9 of them, our copy/insert delta and the delta we choose
#                 (both as served, gzip-compressed), xdelta3 -e -9 -S none | gzip -9,
#                 zstd -19 --patch-from and bsdiff
#   delta time  : the same encoders (ours including the engine's rebuild check)
#   throughput  : publishing the whole new tree vs tar c | pigz of the same tree
# over release pairs fetched once with `npm pack` (bench/publish_fetch.sh): a native
# executable, a native library and two JavaScript packages.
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
add() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }

# Runs a command, adds its wall-clock seconds to the variable named by $1.
timed() {
    local -n total=$1
    shift
    local start end
    start=$(now)
    "$@"
    end=$(now)
    total=$(awk -v t="$total" -v s="$start" -v e="$end" 'BEGIN { print t + e - s }')
}

# The served size our tool prints for the delta it chose: "<format> delta N bytes, M gzip-...".
served_size() { awk '{ print $5 }' "$1"; }

table_header() {
    printf '%-28s %5s %10s %9s | %9s %9s %9s %9s | %9s %-6s | %6s %6s %6s %6s %6s | %s\n' \
        pair files new "gzip -9" copy/ins xd3+gz zstd bsdiff new "" t:copy t:new t:xd3 t:zstd \
        t:bsd "new/zstd new/bsdiff"
}

# Sums over every file that both releases hold and that changed.
delta_pair() {
    local label=$1 old=$2 new=$3
    local files=0 bytes=0 gz=0 copy=0 chosen=0 xd=0 zs=0 bs=0
    local copy_time=0 chosen_time=0 xd_time=0 zs_time=0 bs_time=0 formats=""
    while IFS= read -r -d '' file; do
        local relative=${file#"$new"/}
        [[ -f "$old/$relative" ]] || continue
        cmp -s "$old/$relative" "$file" && continue
        files=$((files + 1))
        bytes=$((bytes + $(wc -c <"$file")))
        gz=$((gz + $(gzip -9 -c "$file" | wc -c)))
        timed copy_time "$publish" --delta-formats copy --make-delta "$old/$relative" "$file" \
            "$work/copy.delta" >"$work/copy.out"
        copy=$((copy + $(served_size "$work/copy.out")))
        timed chosen_time "$publish" --make-delta "$old/$relative" "$file" "$work/new.delta" \
            >"$work/new.out"
        chosen=$((chosen + $(served_size "$work/new.out")))
        formats+=$(awk '{ print substr($1, 1, 1) }' "$work/new.out")
        timed xd_time xdelta3 -e -9 -S none -f -s "$old/$relative" "$file" "$work/xd.vcdiff"
        xd=$((xd + $(gzip -9 -c "$work/xd.vcdiff" | wc -c)))
        timed zs_time zstd -q -f -19 --patch-from="$old/$relative" "$file" -o "$work/zstd.patch" \
            2>/dev/null
        zs=$((zs + $(wc -c <"$work/zstd.patch")))
        timed bs_time bsdiff "$old/$relative" "$file" "$work/bsdiff.patch"
        bs=$((bs + $(wc -c <"$work/bsdiff.patch")))
    done < <(find "$new" -type f -print0 | sort -z)
    printf '%-28s %5d %10d %9d | %9d %9d %9d %9d | %9d %-6s | %6.2f %6.2f %6.2f %6.2f %6.2f | %s %s\n' \
        "$label" "$files" "$bytes" "$gz" "$copy" "$xd" "$zs" "$bs" "$chosen" "${formats:0:6}" \
        "$copy_time" "$chosen_time" "$xd_time" "$zs_time" "$bs_time" \
        "$(ratio "$chosen" "$zs")" "$(ratio "$chosen" "$bs")"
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
echo "delta sizes in bytes (ours as served), times in seconds; new: c = copy/insert, z = zstd per file"
table_header
delta_pair "esbuild 0.19.11 -> 0.19.12" "$trees/@esbuild_linux-x64@0.19.11" "$trees/@esbuild_linux-x64@0.19.12"
delta_pair "libvips 1.0.1 -> 1.0.2" "$trees/@img_sharp-libvips-linux-x64@1.0.1" "$trees/@img_sharp-libvips-linux-x64@1.0.2"
delta_pair "typescript 5.3.2 -> 5.3.3" "$trees/typescript@5.3.2" "$trees/typescript@5.3.3"
delta_pair "typescript 5.4.4 -> 5.4.5" "$trees/typescript@5.4.4" "$trees/typescript@5.4.5"
throughput "typescript 5.3.3 tree" "$trees/typescript@5.3.3"
throughput "esbuild 0.19.12 tree" "$trees/@esbuild_linux-x64@0.19.12"
