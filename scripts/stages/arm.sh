#!/usr/bin/env bash
# The 32-bit ARM target (armhf): cross-builds the library, dcfcard, the examples and the tests with
# cmake/toolchain-arm-linux-gnueabihf.cmake (Debian's g++-arm-linux-gnueabihf), against a
# GoogleTest cross-built from Debian's sources (/usr/src/googletest), and runs the whole CTest
# suite under qemu's user-mode emulation. CMake starts every target program through the emulator,
# the programs that test scripts start included (see dcf_program_command), so no binfmt_misc
# registration is needed. Warnings are errors; sanitizers are left out, as their runtimes do not
# run under user-mode emulation.
#
# Usage: scripts/stages/arm.sh [ASAN_BUILD_DIR]   (the argument is not used)
# Environment: DCF_ARM_BUILD_DIR (default build-arm-stage: not the build-arm of the README's cross
# build, which has the tests switched off), DCF_ARM_JOBS (default: cores). The options the stage
# needs are forced, whatever a reused folder was configured with.
set -euo pipefail
. "$(dirname "$0")/common.bash"
cd "$(dirname "$0")/../.."
repo=$(pwd)
build=${DCF_ARM_BUILD_DIR:-build-arm-stage}
jobs=${DCF_ARM_JOBS:-$(nproc)}
toolchain=$repo/cmake/toolchain-arm-linux-gnueabihf.cmake
started=$(date +%s)

for tool in arm-linux-gnueabihf-g++ qemu-arm; do
  command -v "$tool" >/dev/null || stage_fail "$tool is missing (scripts/install-deps)"
done
[ -f /usr/src/googletest/CMakeLists.txt ] || stage_fail "/usr/src/googletest is missing"
mkdir -p "$build"
build=$(realpath "$build")

# GoogleTest for the target, made once per build folder (and again when Debian's sources change).
gtest=$build/googletest
stamp=$(stat -c %Y /usr/src/googletest/CMakeLists.txt)
if [ "$(cat "$gtest/.stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -rf "$gtest" "$build/googletest-build"
  if ! { cmake -S /usr/src/googletest -B "$build/googletest-build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest" &&
    cmake --build "$build/googletest-build" -j "$jobs" &&
    cmake --install "$build/googletest-build"; } >"$build/googletest.log" 2>&1; then
    cat "$build/googletest.log"
    stage_fail "GoogleTest for the target did not build ($build/googletest.log, above)"
  fi
  echo "$stamp" >"$gtest/.stamp"
fi

if ! cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDCF_WERROR=ON -DDCF_BUILD_TESTS=ON -DDCF_BUILD_TOOLS=ON -DDCF_BUILD_EXAMPLES=ON \
  -DCMAKE_PREFIX_PATH="$gtest" >"$build/configure.log" 2>&1; then
  cat "$build/configure.log"
  stage_fail "the cross build did not configure ($build/configure.log, above)"
fi
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || {
  cat "$build/build.log"
  stage_fail "the cross build failed ($build/build.log, above)"
}
built=$(date +%s)

log=$build/ctest.log
status=0
# Not as root, the tests' virtual cards would enter a user namespace, which a process with more
# than one thread may not do, and qemu-user runs threads of its own: the suite then runs as root
# of a user namespace entered here, so that the tests need only a mount namespace.
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(unshare --user --map-root-user)
(cd "$build" && "${as_root[@]}" ctest --output-on-failure -j "$jobs" --timeout 600) >"$log" 2>&1 ||
  status=1
read -r failed total < <(sed -n 's/.* tests passed, \([0-9]*\) tests failed out of \([0-9]*\)$/\1 \2/p' "$log") || true
skipped=$(sed -n '/did not run:/,$p' "$log" | grep -c '(Skipped)$' || true)
disabled=$(sed -n '/did not run:/,$p' "$log" | grep -c '(Disabled)$' || true)
echo "arm: ${total:-?} tests run under $(qemu-arm --version | head -1):" \
  "$((${total:-0} - ${failed:-0} - skipped)) passed, ${failed:-?} failed, $skipped skipped" \
  "($disabled disabled); build $((built - started))s, tests $(($(date +%s) - built))s"
# Why tests skipped: the reason each one gave, counted.
grep -A1 ': Skipped$' "$build/Testing/Temporary/LastTest.log" | grep -v -e ': Skipped$' -e '^--$' |
  sed 's/^[0-9]*: //' | sort | uniq -c | sed 's/^ */  skipped: /' || true
if [ $status -ne 0 ]; then
  sed -n '/tests passed/,$p' "$log"
  grep -B2 -A30 '\*\*\*Failed\|\*\*\*Exception\|\*\*\*Timeout' "$log" | head -200 || true
fi
[ "${total:-0}" -gt 0 ] || stage_fail "CTest found no tests in $build ($log)"
[ $status -eq 0 ] || stage_fail "${failed:-some} of ${total} tests failed under emulation"
