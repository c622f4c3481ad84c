#!/usr/bin/env bash
# Builds the page and the program (with its tests and benchmarks) into build/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TOLVANY_BUILD_DIR:-$root/build}"
(cd "$root/ui" && npm run --silent build)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
