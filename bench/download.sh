#!/usr/bin/env bash
# Downloads from a local nginx with the engine and with curl in the same run, and prints the
# times and their ratio:
#  big:   one gzip file of 256 MiB (inflated): the engine's GetToFile (download, inflate, copy
#         into place) against `curl -s -o` followed by `gzip -dc >` and against `curl | igzip -dc >`,
#         and the engine's peak memory;
#  small: 5,000 missing files of 2-64 KiB, one GetToFile after another, against one sequential
#         curl on a kept-alive connection followed by one `gzip -d` over all the files;
#  parallel: the same files as one release (a manifest with their sizes and CRC-32s): the
#         engine's whole patch run with 1, 4 (the default) and 8 downloads in flight, against
#         `curl --parallel --parallel-max 8` followed by `xargs -P8 gzip -d` (and the same 4 at a
#         time, the engine's default width), and against the sequential curl and gzip -d of
#         small (CROWNFALL_BENCH_SPREAD=N: into N directories).
# Usage: bench/download.sh [build directory] [big|small|parallel|both|all]
#        (default build/release and both: big and small; build bench_download)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/release}
which=${2:-both}
program=$build/bench/bench_download
[ -x "$program" ] || { echo "no $program: cmake --build --preset release --target bench_download" >&2; exit 1; }
program=$(realpath "$program")

work=$(mktemp -d "${TMPDIR:-/tmp}/crownfall-bench-XXXXXX")
nginx_pid=
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

inflated=$((256 * 1024 * 1024))
mkdir -p "$work/www" "$work/nginx/temp" "$work/curl" "$work/engine"

# A port nobody answers on; nginx refuses to start if another process takes it first.
port=$(shuf -i 20000-60000 -n 1)
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$(shuf -i 20000-60000 -n 1); done
user=
[ "$(id -u)" = 0 ] && user="user root;"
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
  server { listen 127.0.0.1:$port; root $work/www; location / { } }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
done

now() { date +%s.%N; }

big() {
# Game data compresses partly: base64 of random bytes shrinks to about three quarters.
head -c $((inflated * 3 / 4)) /dev/urandom | base64 -w 76 | head -c $inflated > "$work/data.bin"
gzip -6 -c "$work/data.bin" > "$work/www/data.bin.gz"
compressed=$(stat -c %s "$work/www/data.bin.gz")
url="http://127.0.0.1:$port/data.bin.gz"

# Warm the page cache for both. Each timed run starts with what ran before on the disk, so that
# none waits for another's writes.
cat "$work/www/data.bin.gz" > /dev/null

sync
start=$(now)
curl -s -o "$work/curl/data.bin.gz" "$url"
gzip -dc "$work/curl/data.bin.gz" > "$work/curl/data.bin"
curl_seconds=$(echo "$(now) - $start" | bc -l)
rm -f "$work/curl/data.bin.gz"

# The streaming peer: the body inflated as it arrives, as the engine does.
sync
start=$(now)
curl -s "$url" | igzip -dc > "$work/curl/data.streamed"
streamed_seconds=$(echo "$(now) - $start" | bc -l)

# In the engine's directory, as the game directory is the patcher's working directory (its work
# journal lives there).
sync
output=$(cd "$work/engine" && CROWNFALL_BENCH_PORT=$port CROWNFALL_BENCH_PATH=/data.bin.gz \
    CROWNFALL_BENCH_TARGET="$work/engine/data.bin" CROWNFALL_BENCH_DOWNLOAD_SIZE=$compressed \
    CROWNFALL_BENCH_FILE_SIZE=$inflated "$program" --benchmark_filter='BM_GetToFile/')
echo "$output" | grep -v '^engine_seconds=' || true
engine_seconds=$(echo "$output" | sed -n 's/^engine_seconds=\([0-9.]*\) .*/\1/p')
peak_kib=$(echo "$output" | sed -n 's/.* peak_kib=\([0-9-]*\)$/\1/p')

cmp -s "$work/data.bin" "$work/engine/data.bin" || { echo "engine's file differs" >&2; exit 1; }
cmp -s "$work/data.bin" "$work/curl/data.bin" || { echo "curl's file differs" >&2; exit 1; }
cmp -s "$work/data.bin" "$work/curl/data.streamed" || { echo "igzip's file differs" >&2; exit 1; }

mib=$((inflated / 1024 / 1024))
printf 'file: %d MiB inflated, %d bytes gzip\n' "$mib" "$compressed"
printf 'curl -s -o + gzip -dc: %6.2f s  %7.1f MiB/s\n' "$curl_seconds" "$(echo "$mib / $curl_seconds" | bc -l)"
printf 'curl | igzip -dc:      %6.2f s  %7.1f MiB/s\n' "$streamed_seconds" "$(echo "$mib / $streamed_seconds" | bc -l)"
printf 'engine GetToFile:      %6.2f s  %7.1f MiB/s\n' "$engine_seconds" "$(echo "$mib / $engine_seconds" | bc -l)"
printf 'time ratio engine / curl+gzip: %.2f (target at most 1.50)\n' "$(echo "$engine_seconds / $curl_seconds" | bc -l)"
printf 'time ratio engine / curl | igzip -dc: %.2f (target at most 1.10)\n' "$(echo "$engine_seconds / $streamed_seconds" | bc -l)"
printf 'engine peak resident memory: %.1f MiB (target under 64)\n' "$(echo "$peak_kib / 1024" | bc -l)"
rm -f "$work/data.bin" "$work/www/data.bin.gz" "$work/curl/data.bin" "$work/curl/data.streamed" "$work/engine/data.bin"
}

# The small files, once for every mode that needs them: the sources, their gzip copies served
# below /small, and list.txt of "<name> <gzip size> <size>".
make_small_files() {
[ -s "$work/list.txt" ] && return 0
local files=${CROWNFALL_BENCH_FILES:-5000}
mkdir -p "$work/www/small" "$work/source"
head -c $((files * 48 * 1024)) /dev/urandom | base64 -w 76 > "$work/source.txt"
local offset=0 total=0
for i in $(seq "$files"); do
    local size=$((2048 + RANDOM * 2 % (64 * 1024 - 2048 + 1)))
    dd if="$work/source.txt" of="$work/source/f$i" iflag=skip_bytes,count_bytes skip=$offset \
        count=$size status=none
    offset=$((offset + size))
    total=$((total + size))
done
rm -f "$work/source.txt"
cp "$work/source/"* "$work/www/small/"
gzip -6 "$work/www/small/"*
for i in $(seq "$files"); do
    echo "f$i $(stat -c %s "$work/www/small/f$i.gz") $(stat -c %s "$work/source/f$i")"
done > "$work/list.txt"
cat "$work/www/small/"* > /dev/null
}

small() {
make_small_files
local files total wire
files=$(wc -l < "$work/list.txt")
total=$(awk '{ sum += $3 } END { print sum }' "$work/list.txt")
wire=$(awk '{ sum += $2 } END { print sum }' "$work/list.txt")
mkdir -p "$work/curl/small" "$work/engine/small"

# The peer: one curl for all the files (so one kept-alive connection), then one gzip -d.
for i in $(seq "$files"); do
    printf 'url = "http://127.0.0.1:%s/small/f%s.gz"\noutput = "%s/curl/small/f%s.gz"\n' \
        "$port" "$i" "$work" "$i"
done > "$work/curl.cfg"
local start curl_seconds output engine_seconds
sync
start=$(now)
curl -s --config "$work/curl.cfg"
gzip -d "$work/curl/small/"*.gz
curl_seconds=$(echo "$(now) - $start" | bc -l)

# The peer's files reach the disk first: the engine's one flush (a flush of the volume) must not
# wait for them.
sync
# In the engine's directory, like the big file: its work journal is written there.
output=$(cd "$work/engine" && CROWNFALL_BENCH_PORT=$port CROWNFALL_BENCH_LIST="$work/list.txt" \
    CROWNFALL_BENCH_TARGET_DIR="$work/engine/small" "$program" \
    --benchmark_filter='BM_GetToFileMany/')
echo "$output" | grep -v '^engine_many_seconds=' || true
engine_seconds=$(echo "$output" | sed -n 's/^engine_many_seconds=\([0-9.]*\) .*/\1/p')
flush_seconds=$(echo "$output" | sed -n 's/.* flush_seconds=\([0-9.]*\) .*/\1/p')

diff -rq "$work/source" "$work/engine/small" >/dev/null || { echo "engine's files differ" >&2; exit 1; }
diff -rq "$work/source" "$work/curl/small" >/dev/null || { echo "curl's files differ" >&2; exit 1; }
printf 'small files: %d files, %d bytes inflated, %d bytes gzip\n' "$files" "$total" "$wire"
printf 'curl (one connection) + gzip -d: %6.2f s\n' "$curl_seconds"
printf 'engine GetToFile one by one:     %6.2f s\n' "$engine_seconds"
printf '  of which the run'"'"'s one flush:  %6.2f s (%.1f%% of the engine'"'"'s time, target at most 10)\n' \
    "$flush_seconds" "$(echo "100 * $flush_seconds / $engine_seconds" | bc -l)"
printf 'time ratio engine / curl+gzip: %.2f (target at most 1.50)\n' "$(echo "$engine_seconds / $curl_seconds" | bc -l)"
}

# One curl for all the files on one kept-alive connection, then one gzip -d: the sequential peer.
# The parallel peer: curl fetching $3 at a time, then $3 gzip -d at a time. Seconds on stdout.
curl_small() {
local into=$1 how=$2 width=${3:-8} start
rm -rf "$into" && mkdir -p "$into"
while read -r name _; do
    printf 'url = "http://127.0.0.1:%s/small/%s.gz"\noutput = "%s/%s.gz"\n' \
        "$port" "$name" "$into" "$name"
done < "$work/list.txt" > "$work/curl-$how.cfg"
sync  # what ran before reaches the disk outside the timed run
start=$(now)
if [ "$how" = parallel ]; then
    curl -s --parallel --parallel-max "$width" --config "$work/curl-$how.cfg"
    (cd "$into" && ls | xargs -P"$width" -n 64 gzip -d)
else
    curl -s --config "$work/curl-$how.cfg"
    gzip -d "$into/"*.gz
fi
echo "$(now) - $start" | bc -l
diff -rq "$work/source" "$into" >/dev/null || { echo "curl's files differ ($how)" >&2; exit 1; }
}

# The small files as one release: a manifest of their names, sizes and CRC-32s (read from each
# gzip file's trailer), served gzip-compressed. CROWNFALL_BENCH_SPREAD=N installs them into N
# directories below small/ (d0 ... dN-1, file i into d(i mod N)) instead of all into small/.
spread=${CROWNFALL_BENCH_SPREAD:-1}
make_release() {
[ -s "$work/www/small/release.xml.gz" ] && return 0
{
    echo '<HaldenPatcher Version="2">'
    echo '  <Product Name="Crownfall">'
    echo '    <Directory Name="small">'
    for d in $(seq 0 $((spread - 1))); do
        [ "$spread" -gt 1 ] && echo "      <Directory Name=\"d$d\">"
        local i=0
        while read -r name gz size; do
            if [ $((i % spread)) -eq "$d" ]; then
                crc=$(od -An -tu4 -j $((gz - 8)) -N4 "$work/www/small/$name.gz" | tr -d ' ')
                printf '      <File Name="%s.gz" LocalName="%s" RemotePath="small" TotalSize="%d" DownloadSize="%d" CRC="%s"/>\n' \
                    "$name" "$name" "$size" "$gz" "$crc"
            fi
            i=$((i + 1))
        done < "$work/list.txt"
        [ "$spread" -gt 1 ] && echo '      </Directory>'
    done
    echo '    </Directory>'
    echo '  </Product>'
    echo '</HaldenPatcher>'
} | gzip -6 > "$work/www/small/release.xml.gz"
}

# The engine's patch run of the release into a fresh game directory with $1 downloads in flight.
engine_release() {
local game=$work/engine-$1 output seconds
sync  # what ran before reaches the disk outside the timed run
rm -rf "$game" && mkdir -p "$game"
output=$(cd "$game" && CROWNFALL_PARALLEL_DOWNLOADS=$1 CROWNFALL_BENCH_PORT=$port \
    CROWNFALL_BENCH_MANIFEST=/small/release.xml.gz "$program" --benchmark_filter='BM_PatchRun/')
seconds=$(echo "$output" | sed -n 's/^engine_patch_seconds=\([0-9.]*\)$/\1/p')
[ -n "$seconds" ] || { echo "$output" >&2; echo "the engine's patch run failed" >&2; exit 1; }
if [ "$spread" -gt 1 ]; then
    mkdir "$game/flat" && find "$game/small" -type f -exec mv -t "$game/flat" {} +
    diff -rq "$work/source" "$game/flat" >/dev/null || { echo "engine's files differ ($1)" >&2; exit 1; }
else
    diff -rq "$work/source" "$game/small" >/dev/null || { echo "engine's files differ ($1)" >&2; exit 1; }
fi
rm -rf "$game"
echo "$seconds"
}

parallel() {
make_small_files
make_release
local files sequential concurrent concurrent4 one four eight
files=$(wc -l < "$work/list.txt")
sequential=$(curl_small "$work/curl/sequential" sequential)
concurrent=$(curl_small "$work/curl/parallel" parallel 8)
concurrent4=$(curl_small "$work/curl/parallel" parallel 4)
one=$(engine_release 1)
four=$(engine_release 4)
eight=$(engine_release 8)
rm -rf "$work/curl/sequential" "$work/curl/parallel"
printf 'release of %d small files in %d directories: the whole patch run (downloads, installs, the one flush)\n' "$files" "$spread"
printf 'curl (one connection) + gzip -d:                 %6.2f s\n' "$sequential"
printf 'curl --parallel-max 8 + xargs -P8 gzip -d:       %6.2f s\n' "$concurrent"
printf 'curl --parallel-max 4 + xargs -P4 gzip -d:       %6.2f s\n' "$concurrent4"
printf 'engine patch run, 1 download at a time:          %6.2f s\n' "$one"
printf 'engine patch run, 4 in flight (the default):     %6.2f s\n' "$four"
printf 'engine patch run, 8 in flight:                   %6.2f s\n' "$eight"
printf 'time ratio engine 1 / sequential curl+gzip:      %.2f (target at most 1.50)\n' "$(echo "$one / $sequential" | bc -l)"
printf 'time ratio engine 4 / parallel curl+gzip:        %.2f (target at most 1.50)\n' "$(echo "$four / $concurrent" | bc -l)"
printf 'time ratio engine 8 / parallel curl+gzip:        %.2f (target at most 1.50)\n' "$(echo "$eight / $concurrent" | bc -l)"
printf 'time ratio engine 4 / curl+gzip 4 at a time:     %.2f (the same width)\n' "$(echo "$four / $concurrent4" | bc -l)"
}

case "$which" in
    big) big ;;
    small) small ;;
    parallel) parallel ;;
    both) big; small ;;
    all) big; small; parallel ;;
    *) echo "usage: $0 [build directory] [big|small|parallel|both|all]" >&2; exit 2 ;;
esac
