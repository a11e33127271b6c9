#!/usr/bin/env bash
# Fetches the release pairs of the publishing benchmark with `npm pack` and unpacks each into
# its own tree, once: later runs find them in the cache and need no network.
#   bench/publish_fetch.sh [CACHE_DIR]    (default: $XDG_CACHE_HOME/crownfall-bench or ~/.cache/...)
# Prints the cache directory. Trees: CACHE/trees/<package>@<version>/ (the tarball's package/).
set -euo pipefail

cache=${1:-${XDG_CACHE_HOME:-$HOME/.cache}/crownfall-bench}
releases=(
    "@esbuild/linux-x64@0.19.11"
    "@esbuild/linux-x64@0.19.12"
    "typescript@5.3.2"
    "typescript@5.3.3"
    "@img/sharp-libvips-linux-x64@1.0.1"
    "@img/sharp-libvips-linux-x64@1.0.2"
    "typescript@5.4.4"
    "typescript@5.4.5"
)

# npm comes with Node.js, which machines install from several places (not always Debian's
# package), so it is looked for rather than installed.
if ! command -v npm >/dev/null; then
    echo "bench/publish_fetch.sh: npm is needed to fetch the release pairs (install Node.js)" >&2
    exit 1
fi
mkdir -p "$cache/tarballs" "$cache/trees"
for release in "${releases[@]}"; do
    name=${release//\//_}
    tree="$cache/trees/$name"
    [[ -d "$tree" ]] && continue
    tarball_dir="$cache/tarballs/$name"
    if ! compgen -G "$tarball_dir/*.tgz" >/dev/null; then
        mkdir -p "$tarball_dir"
        (cd "$tarball_dir" && npm pack --silent "$release" >/dev/null)
    fi
    staging="$tree.unpacking"
    rm -rf "$staging" && mkdir -p "$staging"
    tar -xzf "$tarball_dir"/*.tgz -C "$staging"
    mv "$staging/package" "$tree"
    rmdir "$staging"
done
echo "$cache"
