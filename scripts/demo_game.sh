#!/usr/bin/env bash
# Makes one version of the small demo game in a directory: a game executable stand-in that
# prints its command line and the version it finds, a text table, a data archive packed with
# oakpack, a few MB of data and a library stand-in.
#   scripts/demo_game.sh VERSION OAKPACK OUT_DIR
set -euo pipefail
version=$1 oakpack=$2 out=$3
source_dir=$(cd "$(dirname "$0")/.." && pwd)

rm -rf "$out"
mkdir -p "$out/oak" "$out/data" "$out/.pack"
cat >"$out/Crownfall.ree" <<'GAME'
#!/bin/sh
# The demo game: says how it was started and which version it found.
cd "$(dirname "$0")"
echo "Crownfall demo game started with: $*"
echo "Version found: $(cat version.txt)"
echo "$*" > game_ran.txt
GAME
chmod +x "$out/Crownfall.ree"
echo "$version" >"$out/version.txt"
# The change log the patcher shows after a patch is a file of the release like any other.
printf 'Crownfall %s\n\nThe northern gate opens at dawn.\nThe realm archive loads faster.\n' \
    "$version" >"$out/changelog.txt"
cp "$source_dir/data/globaltext.txt" "$out/globaltext.txt"
echo "granny2 library stand-in, version $version" >"$out/granny2.dll"

# A few MB of data; the new version changes one part of it, so a delta or a download shows.
seed_file="$out/data/terrain.bin"
for block in 0 1 2 3; do
    printf 'terrain block %d of version %s\n' "$block" "$([[ $block -eq 3 ]] && echo "$version" || echo 1)"
    head -c 1048576 /dev/zero | tr '\0' "$(printf '\\%o' $((65 + block)))"
done >"$seed_file"
printf 'Realm of Crownfall, map data of version %s\n' "$version" >"$out/.pack/realm.map"
printf 'Welcome to Crownfall %s\n' "$version" >"$out/.pack/welcome.txt"
"$oakpack" "$out/.pack" "$out/oak" >/dev/null
rm -rf "$out/.pack"
