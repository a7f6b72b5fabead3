#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time, starting from its committed seed corpus. The targets that
# touch the card enter a private mount namespace of their own and put a tmpfs card there; every
# target is started inside a private namespace as well. A crash or a failed property fails the
# stage; the input that caused it is kept in the build folder and printed.
#
# Usage: scripts/stages/fuzz.sh [ASAN_BUILD_DIR]   (the argument is not used)
# Environment: DCF_FUZZ_BUILD_DIR (default build-fuzz), DCF_FUZZ_SECONDS (per target, default 20).
set -euo pipefail
. "$(dirname "$0")/common.bash"
cd "$(dirname "$0")/../.."
build=${DCF_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${DCF_FUZZ_SECONDS:-20}
targets=(fuzz_name fuzz_path fuzz_strrep fuzz_path_api fuzz_mount fuzz_fat_folder fuzz_exfat_folder)

mkdir -p "$build"
if ! cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  stage_fail "the fuzz build did not configure ($build/configure.log, above)"
fi
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 || {
  cat "$build/build.log"
  stage_fail "the fuzz targets did not build ($build/build.log, above)"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=()
for target in "${targets[@]}"; do
  mkdir -p "$work/$target"
  log="$build/$target.log"
  # New inputs go to the scratch folder (the first one); the committed seeds are only read.
  if unshare -m --propagation private "$build/$target" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/$target-" \
    "$work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz $target: ${runs:-?} executions in ${seconds}s, no crash"
  else
    echo "fuzz $target: FAILED"
    grep -E 'property failed|ERROR|SUMMARY|#[0-9]+ 0x' "$log" | head -40 || tail -40 "$log"
    for artifact in "$build/$target"-*; do
      [ -f "$artifact" ] || continue
      echo "input $artifact:"
      od -A x -t x1z "$artifact" | head -20
    done
    failed+=("$target")
  fi
done
[ ${#failed[@]} -eq 0 ] || stage_fail "${failed[*]} crashed or failed a property"
