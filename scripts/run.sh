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
mkdir -p "$work" "$demo"
scripts/demo_game.sh 1.0.0 build/release/tools/oakpack "$work/1.0.0"
scripts/demo_game.sh 1.2.0 build/release/tools/oakpack "$work/1.2.0"
# The old version was built a month before the new one, as a real release would have been.
find "$work/1.0.0" -exec touch -h -d '30 days ago' {} +
cat >"$work/CHANGES" <<'CHANGES'
1.2.0: The northern gate opens at dawn. The realm archive loads faster.
CHANGES

pids=()
stop_servers() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_servers EXIT

free_port() {
    for candidate in $(shuf -i 20000-60000 -n 50); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
    return 1
}

# nginx on a free loopback port, serving the release directory as its root.
serve_release() {
    local release=$1
    port=$(free_port)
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
        root $release;
    }
}
NGINX
    nginx -c "$work/nginx/nginx.conf" &
    pids+=($!)
    for _ in $(seq 50); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return
        sleep 0.1
    done
}

"$root/build/release/publish/crownfall-publish" --product Crownfall --version 1.2.0 \
    --from "1.0.0=$work/1.0.0" --changes "$work/CHANGES" --manifest-path crownfall/manifest.xml.gz \
    --patcher Crownfall "$work/1.2.0" "$work/release"
serve_release "$work/release"
cp -a "$work/1.0.0/." "$demo/"

# The old version as a player has it, with a profile: a returning player.
cp build/release/Source/Crownfall "$demo/Crownfall"
: >"$demo/profile00.ppr"
echo "Patch server: 127.0.0.1:$port"
export CROWNFALL_PATCH_SERVER=127.0.0.1:$port
(cd "$demo" && ./Crownfall /patch "$@")
# The patcher restarts itself and the restarted one starts the game: wait while a patcher of the
# demo directory still runs and the game has not started.
patcher_running() {
    local process
    for process in /proc/[0-9]*; do
        [[ "$(readlink "$process/exe" 2>/dev/null)" == "$demo/Crownfall" ]] && return 0
    done
    return 1
}
for _ in $(seq 600); do
    [[ -f "$demo/game_ran.txt" ]] && break
    patcher_running || { sleep 0.5; [[ -f "$demo/game_ran.txt" ]] || break; }
    sleep 0.2
done
sleep 0.5
if [[ -f "$demo/game_ran.txt" ]]; then
    echo "Demo finished; the game directory is $demo."
else
    echo "The demo game was not started; the game directory is $demo."
fi
