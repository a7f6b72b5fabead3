#!/usr/bin/env bash
# install_test.sh SOURCE BUILD CMAKE CC SANITIZE_FLAGS [EMULATOR [TOOLCHAIN]]: installs the build
# into a temporary prefix and, from outside the build tree and without LD_LIBRARY_PATH, runs the
# installed dcfcard, builds examples/recorder.c there with pkg-config and runs it on a private
# card, and builds and runs a find_package(dcf) consumer. In a cross build EMULATOR (e.g.
# "qemu-arm -L /usr/arm-linux-gnueabihf") runs the target's programs and TOOLCHAIN configures
# the consumer.
set -euo pipefail
source=$1 build=$2 cmake=$3 cc=$4 sanitize=${5:-}
read -r -a emulator <<<"${6:-}"
toolchain=${7:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
unset LD_LIBRARY_PATH
cd "$work"

fail() {
    echo "install test: $1"
    [ -z "${2:-}" ] || cat "$2"
    exit 1
}

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install failed" "$work/install.log"
pc=$(find "$prefix" -name dcf.pc | head -1)
[ -n "$pc" ] || fail "no dcf.pc installed"
libdir=$(dirname "$(dirname "$pc")")
[ -f "$prefix/include/DCF.h" ] && [ -e "$libdir/libdcf.so" ] || fail "header or library missing"
[ "$(grep -c '/include/DCF\.h$' "$work/install.log")" -eq 1 ] ||
    fail "DCF.h is installed other than once" "$work/install.log"

# The installed tool finds the installed library through its relative runpath alone.
tool=$prefix/bin/dcfcard
if [ -x "$tool" ]; then
    runpath=$(readelf -d "$tool" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')
    [ "$runpath" = "\$ORIGIN/$(realpath --relative-to="$prefix/bin" "$libdir")" ] ||
        fail "installed dcfcard has the runpath \"$runpath\""
    "${emulator[@]}" "$tool" --help >"$work/help.out" 2>&1 || fail "installed dcfcard does not start" "$work/help.out"
    grep -q '^Commands:' "$work/help.out" || fail "installed dcfcard --help prints no commands" "$work/help.out"
fi

# pkg-config: the .pc finds its prefix from where it was installed and carries the compile flags
# the library was built with; the program records the library's folder as its runpath, as the
# README says for a prefix that the dynamic linker does not search.
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs dcf)
runpath_flag=-Wl,-rpath,$(pkg-config --variable=libdir dcf)
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $sanitize "$source/examples/recorder.c" $flags \
    "$runpath_flag" -o "$work/recorder"
bash "$source/examples/run_in_card.sh" 64m "${emulator[@]}" "$work/recorder" 8 2 >"$work/recorder.out" ||
    fail "the recorder failed" "$work/recorder.out"
grep -q '^recorder: 8 of 8 clips recorded; Normal holds 14, Event 2; ' "$work/recorder.out" ||
    fail "the recorder reported otherwise" "$work/recorder.out"

# find_package(dcf): configure, build and run a consumer against the installed package.
toolchain_arg=()
[ -z "$toolchain" ] || toolchain_arg=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
"$cmake" -S "$source/examples/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    "${toolchain_arg[@]}" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$sanitize" \
    >"$work/consumer.log" 2>&1 || fail "the consumer does not configure" "$work/consumer.log"
"$cmake" --build "$work/consumer" >>"$work/consumer.log" 2>&1 || fail "the consumer does not build" "$work/consumer.log"
out=$("${emulator[@]}" "$work/consumer/consumer" 2>&1) || true
[ "$out" = "dcf 1.0.0: Normal keeps 70% of the card" ] || fail "the consumer printed: $out"
echo "installed dcfcard started; installed library used through pkg-config and find_package(dcf): ok"
