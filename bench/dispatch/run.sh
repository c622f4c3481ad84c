#!/usr/bin/env bash
# Dispatch and byte-list benchmarks, with Node's JSON side by side. Usage: bench/dispatch/run.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../../build}"
"$build/bench/dispatch/dispatch_bench" --benchmark_min_time=0.2
for dir in encode decode; do
  "$build/bench/dispatch/bytes_codec_bench" "$dir" 5
  node --expose-gc "$here/node_bytes.mjs" "$dir" 5
done
