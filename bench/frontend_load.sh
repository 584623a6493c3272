#!/usr/bin/env bash
# Figures of the tray's web front end: page load to first paint in headless
# Chromium against a bare page, and the compressed size of its files. Needs a
# build tree configured with -DQM_BUILD_FRONTEND=ON (default build-test).
set -euo pipefail
build=${1:-build-test}
project="$build/desktop/frontend/project"
cmake --build "$build" --target qm_frontend >/dev/null
cd "$project"
exec node browser/bench.mjs ../dist "${QM_BENCH_LOADS:-15}"
