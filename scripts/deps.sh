#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
set -euo pipefail

packages=(
    cmake ninja-build g++ pkg-config
    libxml2-dev zlib1g-dev libcurl4-openssl-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev clang-tidy clang-format
    nginx-light tinyproxy curl gzip tzdata
    libsodium-dev libssl-dev minisign
    e2fsprogs
    libfltk1.3-dev xvfb xdotool tmux x11-apps imagemagick
    libisal-dev isal
    xdelta3 bsdiff zstd pigz
    swift swift-proxy swift-account swift-container swift-object python3-swiftclient memcached rclone
    libzstd-dev libdivsufsort-dev
)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
