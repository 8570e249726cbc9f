#!/usr/bin/env bash
# Builds Pelmo and starts it. Until the window exists this starts the
# headless service, pelmod, on the base folder $PELMO_HOME (default
# ~/.local/share/pelmo); arguments are passed on to pelmod.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMO_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j 2 --target pelmod

home=${PELMO_HOME:-$HOME/.local/share/pelmo}
mkdir -p "$home"
echo "Starting pelmod on $home (the window is not built yet)"
exec build/release/bin/pelmod --home "$home" "$@"
