#!/usr/bin/env bash
# Builds the threads test with ThreadSanitizer in a build folder of its own and runs it: several
# threads record, delete, protect and look up under DCF_Lock / DCF_UnLock. A reported race fails.
#
# Usage: scripts/stages/tsan.sh [ASAN_BUILD_DIR]   (the argument is not used)
# Environment: DCF_TSAN_BUILD_DIR (default build-tsan).
set -euo pipefail
. "$(dirname "$0")/common.bash"
cd "$(dirname "$0")/../.."
build=${DCF_TSAN_BUILD_DIR:-build-tsan}
mkdir -p "$build"
if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDCF_WERROR=ON \
  -DDCF_SANITIZE=thread -DDCF_BUILD_TOOLS=OFF -DDCF_BUILD_BENCH=OFF -DDCF_BUILD_EXAMPLES=OFF \
  >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  stage_fail "the ThreadSanitizer build did not configure ($build/configure.log, above)"
fi
cmake --build "$build" -j "$(nproc)" --target threads_test >"$build/build.log" 2>&1 || {
  cat "$build/build.log"
  stage_fail "threads_test did not build ($build/build.log, above)"
}
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
"$build/tests/threads_test" --gtest_brief=1
