#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests (CTest), the page tests (Vitest) and the
# end-to-end tests in the real program (WebKitWebDriver under Xvfb).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TOLVANY_BUILD_DIR:-$root/build}"
export TOLVANY_BUILD_DIR="$build"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"

status=0
echo "== C++ tests"
(cd "$build" && ctest --output-on-failure -j"$(nproc)" --timeout 600) || status=1
echo "== page tests"
(cd "$root/ui" && npx vitest run) || status=1
echo "== end-to-end tests"
# One file at a time: each starts its own display and driver.
for f in "$root"/tests/e2e/*.e2e.mjs; do
  # A file that hangs is ended, so that one stuck test cannot hold the whole run.
  (cd "$root" && timeout --kill-after=30 1200 node --test "$f") || { echo "e2e: $f failed or timed out"; status=1; }
done
exit $status
