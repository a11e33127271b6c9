#!/usr/bin/env bash
# The no-op check of the shipped program: a release of N small files published with
# crownfall-publish and served by a local nginx, installed current into a game directory; the
# program runs headless with /patch (fetch and validate the manifest, scan every file, find
# nothing to do, start the game stand-in). Against `find DIR -type f -printf '%s %T@\n'` of the
# same tree in the same run, paired runs, medians. Also the program's peak resident memory, and
# the same beyond the base of a one-file release, per manifest entry.
# Usage: bench/check.sh [build directory] [file counts...]
#        (default build/release and 50000 100000 200000; build Crownfall and crownfall-publish)
#        CROWNFALL_BENCH_RUNS=N paired runs (5); CROWNFALL_BENCH_BEFORE=PROGRAM also times that
#        build of the program in the same runs (the figures before a change).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(50000 100000 200000)
runs=${CROWNFALL_BENCH_RUNS:-5}
before=${CROWNFALL_BENCH_BEFORE:-}
program=$build/Source/Crownfall
publish=$build/publish/crownfall-publish
for needed in "$program" "$publish"; do
    [ -x "$needed" ] || { echo "no $needed: cmake --build --preset release" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/crownfall-check-XXXXXX")
nginx_pid=
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# A release of $1 files of 20 to 120 bytes in folders of 500, published into www/$1 and
# installed into game$1 with the game stand-in, the text table, the patcher and a profile.
make_release() {
    local files=$1 tree=$work/tree$1 game=$work/game$1
    mkdir -p "$tree"
    (cd "$tree" && awk -v files="$files" 'BEGIN {
        for (i = 0; i < files; ++i) {
            if (i % 500 == 0) { directory = sprintf("data/d%04d", i / 500); system("mkdir -p " directory) }
            path = sprintf("%s/file%06d.dat", directory, i)
            printf "%s %0*d\n", path, 20 + i % 100, i > path
            close(path)
        } }')
    "$publish" --product Crownfall --version 1.0.0 --patcher Crownfall \
        --manifest-path crownfall/manifest.xml.gz "$tree" "$work/www/$files" > /dev/null
    cp -a "$tree" "$game"
    rm -rf "$tree"
    # The game stand-in and the text table are not part of the release: a release's game
    # executable is staged under its own name and swapped in by the launch.
    printf '#!/bin/sh\nexit 0\n' > "$game/Crownfall.ree"
    chmod +x "$game/Crownfall.ree"
    cp "$root/data/globaltext.txt" "$game/globaltext.txt"
    cp "$program" "$game/Crownfall"
    # The program starts the game under its own name.
    [ -z "$before" ] || { cp "$before" "$game/Before" && cp -a "$game/Crownfall.ree" "$game/Before.ree"; }
    : > "$game/profile00.ppr"
}

# One headless check of game$1 against the server on port $2 by the program named $3
# (Crownfall): its wall time, then its peak RSS in KiB.
check() {
    local game=$work/game$1 name=${3:-Crownfall} start end
    start=$(now)
    (cd "$game" && CROWNFALL_PATCH_SERVER="127.0.0.1:$2" CROWNFALL_FRONTEND=headless \
        CROWNFALL_ANSWER=no CROWNFALL_PATCH_LOG="$work/patch$1.log" \
        /usr/bin/time -f '%M' -o "$work/rss$1" ./$name /patch > "$work/out$1" 2>&1) || {
        echo "the check of $1 files failed:" >&2; cat "$work/out$1" >&2; exit 1; }
    end=$(now)
    if grep -q "File Discrepancy" "$work/patch$1.log"; then
        echo "the check of $1 current files found discrepancies" >&2; exit 1
    fi
    echo "$(echo "$end - $start" | bc) $(cat "$work/rss$1")"
}

free_port() {
    local candidate
    candidate=$(shuf -i 20000-60000 -n 1)
    while (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; do
        candidate=$(shuf -i 20000-60000 -n 1)
    done
    echo "$candidate"
}

# One nginx, one port per release (each release is a server root of its own).
declare -A ports
serve() {
    local user= servers= files
    [ "$(id -u)" = 0 ] && user="user root;"
    for files in "$@"; do
        ports[$files]=$(free_port)
        servers+="  server { listen 127.0.0.1:${ports[$files]}; root $work/www/$files; location / { } }
"
    done
    mkdir -p "$work/nginx/temp"
    cat > "$work/nginx/nginx.conf" <<CONF
$user
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/temp/body;
  proxy_temp_path $work/nginx/temp/proxy;
  fastcgi_temp_path $work/nginx/temp/fastcgi;
  uwsgi_temp_path $work/nginx/temp/uwsgi;
  scgi_temp_path $work/nginx/temp/scgi;
  types { }
  default_type application/octet-stream;
  gzip off;
  sendfile on;
$servers}
CONF
    /usr/sbin/nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
    nginx_pid=$!
    for _ in $(seq 50); do
        curl -s -o /dev/null "http://127.0.0.1:${ports[$1]}/" && return
        sleep 0.1
    done
}
run_check() { check "$1" "${ports[$1]}" "${2:-}"; }

make_release 1
for files in "${counts[@]}"; do make_release "$files"; done
serve 1 "${counts[@]}"
: > "$work/base"
for _ in 1 2 3; do
    result=$(run_check 1)
    echo "${result#* }" >> "$work/base"
done
base_rss=$(median < "$work/base")
echo "base: a one-file release peaks at $base_rss KiB"

for files in "${counts[@]}"; do
    game=$work/game$files
    # Warm the page cache and the server's.
    run_check "$files" > /dev/null
    find "$game" -type f -printf '%s %T@\n' > /dev/null
    : > "$work/program" && : > "$work/peer" && : > "$work/rss" && : > "$work/before" && : > "$work/before_rss"
    for _ in $(seq "$runs"); do
        result=$(run_check "$files")
        read -r took rss <<< "$result"
        echo "$took" >> "$work/program"
        echo "$rss" >> "$work/rss"
        if [ -n "$before" ]; then
            result=$(run_check "$files" Before)
            read -r took rss <<< "$result"
            echo "$took" >> "$work/before"
            echo "$rss" >> "$work/before_rss"
        fi
        start=$(now)
        find "$game" -type f -printf '%s %T@\n' > /dev/null
        end=$(now)
        echo "$end - $start" | bc >> "$work/peer"
    done
    program_s=$(median < "$work/program")
    peer_s=$(median < "$work/peer")
    rss=$(median < "$work/rss")
    xml=$(gzip -dc "$work/www/$files/crownfall/manifest.xml.gz" | wc -c)
    printf '%6d files (%d bytes of XML): check %.3f s, find %.3f s, ratio %.2f (target 1.5); ' \
        "$files" "$xml" "$program_s" "$peer_s" "$(echo "$program_s / $peer_s" | bc -l)"
    printf 'peak %d KiB, %.0f bytes per entry beyond the base (target 1024)\n' \
        "$rss" "$(echo "($rss - $base_rss) * 1024 / $files" | bc -l)"
    if [ -n "$before" ]; then
        before_s=$(median < "$work/before")
        printf '        before: check %.3f s, ratio %.2f, peak %d KiB\n' "$before_s" \
            "$(echo "$before_s / $peer_s" | bc -l)" "$(median < "$work/before_rss")"
    fi
done
