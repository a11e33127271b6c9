#!/usr/bin/env bash
# The demo: builds everything, makes two versions of a small demo game, publishes the update
# from the old to the new one with crownfall-publish, serves it with nginx on a free loopback
# port, installs the old version into build/demo and runs the patcher there. The player sees the
# check, the question with the size, the patch, the change log, the restart and the game.
#   scripts/run.sh              a window where a display exists, else the terminal view
#   scripts/run.sh --headless   no screen at all; the question is answered yes
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [[ "${1:-}" == "--headless" ]]; then
    shift
    export CROWNFALL_FRONTEND=headless CROWNFALL_ANSWER=yes
fi

scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j 8

work=$root/build/demo-work
demo=$root/build/demo
rm -rf "$work" "$demo"
mkdir -p "$work"
scripts/demo_game.sh 1.0.0 build/release/tools/oakpack "$work/1.0.0"
scripts/demo_game.sh 1.2.0 build/release/tools/oakpack "$work/1.2.0"
cat >"$work/CHANGES" <<'CHANGES'
1.2.0: The northern gate opens at dawn. The realm archive loads faster.
CHANGES

publish=$(command -v crownfall-publish || true)
[[ -z "$publish" && -x build/release/tools/crownfall-publish ]] && publish=build/release/tools/crownfall-publish
if [[ -z "$publish" ]]; then
    echo "The publishing tool crownfall-publish is not built yet: the patcher runs without a release."
    mkdir -p "$demo" && cp -a "$work/1.0.0/." "$demo/"
    cp build/release/Source/Crownfall "$demo/Crownfall"
    cd "$demo" && exec ./Crownfall "$@"
fi
"$publish" --product Crownfall --version 1.2.0 --from "1.0.0=$work/1.0.0" --changes "$work/CHANGES" \
    "$work/1.2.0" "$work/release"

# nginx on a free loopback port, serving the release under the manifest's directory.
port=0
for candidate in $(shuf -i 20000-60000 -n 20); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<NGINX
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
    access_log $work/nginx/access.log;
    client_body_temp_path $work/nginx;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$port;
        location /crownfall/ { alias $work/release/; }
    }
}
NGINX
nginx -c "$work/nginx/nginx.conf" &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true; wait $nginx_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done

# The old version as a player has it, with a profile: a returning player.
mkdir -p "$demo"
cp -a "$work/1.0.0/." "$demo/"
cp build/release/Source/Crownfall "$demo/Crownfall"
: >"$demo/profile00.ppr"
echo "Patch server: 127.0.0.1:$port"
export CROWNFALL_PATCH_SERVER=127.0.0.1:$port
(cd "$demo" && ./Crownfall /patch "$@")
# The patcher restarts itself and the restarted one starts the game: wait for it.
for _ in $(seq 600); do [[ -f "$demo/game_ran.txt" ]] && break; sleep 0.2; done
sleep 0.5
echo "Demo finished; the game directory is $demo."
