#!/usr/bin/env bash
# The HTTP benchmark in one command: installs what is missing (the project's
# setup, then nginx and wrk), builds rynweb in Release in build-bench/build,
# and runs bench.py with its scratch files in build-bench/work. Extra flags
# go to bench.py (--duration S, --idle N). Prints the table on stdout.
set -euo pipefail
repo="$(cd "$(dirname "$0")/../.." && pwd)"

"$repo/scripts/setup.sh"
"$repo/bench/http/setup.sh"
cmake -S "$repo" -B "$repo/build-bench/build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$repo/build-bench/build" --target rynweb -j "${JOBS:-$(nproc)}" >/dev/null
exec /usr/bin/python3 "$repo/bench/http/bench.py" --rynweb "$repo/build-bench/build/bin/rynweb" \
  --scratch "$repo/build-bench/work" "$@"
