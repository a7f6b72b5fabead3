#!/usr/bin/env bash
# install_test.sh SOURCE BUILD CMAKE CC SANITIZE_FLAGS: installs the build into a temporary
# prefix, builds examples/recorder.c there with pkg-config and runs it on a private card, and
# builds and runs a find_package(dcf) consumer.
set -euo pipefail
source=$1 build=$2 cmake=$3 cc=$4 sanitize=${5:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"
pc=$(find "$prefix" -name dcf.pc | head -1)
[ -n "$pc" ] || { echo "no dcf.pc installed"; exit 1; }
libdir=$(dirname "$(dirname "$pc")")
[ -f "$prefix/include/DCF.h" ] && [ -e "$libdir/libdcf.so" ] || { echo "header or library missing"; exit 1; }

# pkg-config: the .pc finds its prefix from where it was installed.
export PKG_CONFIG_PATH=$libdir/pkgconfig
flags=$(pkg-config --cflags --libs dcf)
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic $sanitize "$source/examples/recorder.c" $flags \
    -o "$work/recorder"
LD_LIBRARY_PATH=$libdir bash "$source/examples/run_in_card.sh" 64m "$work/recorder" 8 2 \
    >"$work/recorder.out"
grep -q '^recorder: 8 of 8 clips recorded; Normal holds 14, Event 2; ' "$work/recorder.out" || {
    cat "$work/recorder.out"
    exit 1
}

# find_package(dcf): configure, build and run a consumer against the installed package.
"$cmake" -S "$source/examples/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$sanitize" >"$work/consumer.log" || {
    cat "$work/consumer.log"
    exit 1
}
"$cmake" --build "$work/consumer" >>"$work/consumer.log" || { cat "$work/consumer.log"; exit 1; }
[ "$("$work/consumer/consumer")" = "dcf 1.0.0: Normal keeps 70% of the card" ] || {
    "$work/consumer/consumer"
    exit 1
}
echo "installed library used through pkg-config and find_package(dcf): ok"
