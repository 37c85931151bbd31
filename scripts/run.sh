#!/usr/bin/env bash
# Installs what is missing, builds the rynweb host (Release, in build-run/)
# and runs it with the given flags; by default it serves the current folder
# on http://127.0.0.1:8080/ until Ctrl-C. Example:
#   scripts/run.sh --root ~/site --listing --port 8000
# JOBS=N limits the parallel build jobs (default: one per core).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

"$repo/scripts/setup.sh"
cmake -S "$repo" -B "$repo/build-run" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$repo/build-run" --target rynweb -j "${JOBS:-$(nproc)}"
exec "$repo/build-run/bin/rynweb" "$@"
