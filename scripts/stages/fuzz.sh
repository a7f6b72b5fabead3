#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time, starting from its committed seed corpus. The targets that
# touch the card enter a private mount namespace of their own and put a tmpfs card there; every
# target is started inside a private namespace as well. A crash or a failed property fails the
# stage; the input that caused it is kept in the build folder and printed.
#
# Then each plant of fuzz/plants/ (a fault put into the parsers, as a patch naming its target) is
# applied in turn to one copy of the sources, and its target, built from that copy (only the
# planted file again), must fail from the committed seeds within DCF_FUZZ_PLANT_SECONDS: a target
# that no longer catches a plant has gone blind to that fault, and the stage fails. Each plant
# runs with one fixed seed, so that its time differs little from run to run.
#
# Usage: scripts/stages/fuzz.sh [ASAN_BUILD_DIR]   (the argument is not used)
# Environment: DCF_FUZZ_BUILD_DIR (default build-fuzz), DCF_FUZZ_SECONDS (per target, default 20),
# DCF_FUZZ_PLANT_SECONDS (per plant, default DCF_FUZZ_SECONDS), DCF_FUZZ_PLANT_SEED (default 1).
set -euo pipefail
. "$(dirname "$0")/common.bash"
cd "$(dirname "$0")/../.."
build=${DCF_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${DCF_FUZZ_SECONDS:-20}
plant_seconds=${DCF_FUZZ_PLANT_SECONDS:-$seconds}
plant_seed=${DCF_FUZZ_PLANT_SEED:-1}
targets=(fuzz_name fuzz_path fuzz_strrep fuzz_path_api fuzz_mount fuzz_fat_folder fuzz_exfat_folder)

# Configures and builds the fuzz project of the source tree at root into dir (the targets given,
# or all of them); fails the stage with the log where that does not work.
build_fuzz() {
  local root=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  if ! cmake -S "$root/fuzz" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    stage_fail "the fuzz build of $root did not configure ($dir/configure.log, above)"
  fi
  local targets=()
  for target in "$@"; do targets+=(--target "$target"); done
  cmake --build "$dir" -j "$(nproc)" "${targets[@]}" >"$dir/build.log" 2>&1 || {
    cat "$dir/build.log"
    stage_fail "the fuzz targets of $root did not build ($dir/build.log, above)"
  }
}

build_fuzz . "$build"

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

plants=(fuzz/plants/*.patch)
planted=()
for plant in "${plants[@]}"; do planted+=("$(sed -n 's/^target: *//p' "$plant" | head -n 1)"); done
copy="$work/planted"
mkdir -p "$copy/tools"
cp -r src include fuzz "$copy/"
cp -r tools/sandbox "$copy/tools/"
mapfile -t planted_targets < <(printf '%s\n' "${planted[@]}" | sort -u)
build_fuzz "$copy" "$copy/build" "${planted_targets[@]}"
blind=()
for i in "${!plants[@]}"; do
  plant=${plants[$i]}
  target=${planted[$i]}
  name=$(basename "$plant" .patch)
  patch -s -p1 -d "$copy" <"$plant" || stage_fail "plant $name no longer applies to the sources"
  build_fuzz "$copy" "$copy/build" "$target"
  patch -s -R -p1 -d "$copy" <"$plant"
  rm -rf "$copy/new" && mkdir -p "$copy/new"
  log="$build/plant-$name.log"
  start=$(date +%s%N)
  if unshare -m --propagation private "$copy/build/$target" -max_total_time="$plant_seconds" \
    -timeout=10 -rss_limit_mb=2048 -seed="$plant_seed" -print_final_stats=1 \
    -artifact_prefix="$copy/" "$copy/new" "fuzz/corpus/$target" >"$log" 2>&1; then
    echo "plant $name: NOT caught by $target in ${plant_seconds}s"
    blind+=("$name")
    continue
  fi
  took=$((($(date +%s%N) - start) / 1000000))
  if ! grep -qE 'property failed|ERROR: (AddressSanitizer|UndefinedBehaviorSanitizer)|runtime error' \
    "$log"; then
    echo "plant $name: $target stopped without catching it"
    tail -20 "$log"
    blind+=("$name")
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  why=$(grep -m 1 -oE 'property failed: .*|ERROR: [A-Za-z]+Sanitizer: [a-z-]+|runtime error: .*' \
    "$log" | cut -c 1-100)
  echo "plant $name: caught by $target after ${runs:-?} executions, $((took / 1000)).$((took % 1000 / 100))s ($why)"
done
[ ${#blind[@]} -eq 0 ] || stage_fail "plants not caught: ${blind[*]}"
