#!/usr/bin/env bash
# The benchmarks in quick mode, on a Release build of their own (the build dir given as $1 has
# sanitizers and is not used). Fails only on a gross regression against the system-call floor:
# a ratio above 2, or a time per recording that grows as if quadratic; never on absolute times.
set -euo pipefail
. "$(dirname "$0")/common.bash"
cd "$(dirname "$0")/../.."
build=build-bench-quick
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DDCF_WERROR=ON -DDCF_BUILD_TESTS=OFF \
  -DDCF_BUILD_TOOLS=OFF -DDCF_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target dcf_bench >/dev/null
"$build"/bench/dcf_bench --quick
