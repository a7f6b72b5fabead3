#!/usr/bin/env bash
# refused_time_width.sh INCLUDE_DIR CC CXX FLAGS: on a target whose default time_t has 32 bits, a
# consumer compiled without FLAGS (the 64-bit time switches) is stopped by DCF.h with its one
# message, in C99, C11 and C++; with FLAGS the same source compiles.
set -euo pipefail
include=$1 cc=$2 cxx=$3
read -r -a flags <<<"$4"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include "DCF.h"\nint main(void) { return DCF_GetDBFileCnt(DCF_DB_NORMAL, 0); }\n' >"$work/consumer.c"
cp "$work/consumer.c" "$work/consumer.cpp"
failures=0
# compiler, language switch, the text by which the refusal shows
cases=(
    "$cc|-std=c99|DCF_needs_64_bit_time_t__compile_with_D_FILE_OFFSET_BITS_64_D_TIME_BITS_64"
    "$cc|-std=c11|libdcf needs a 64-bit time_t: compile with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
    "$cxx|-std=c++17|libdcf needs a 64-bit time_t: compile with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r compiler standard message <<<"$entry"
    source=$work/consumer.c
    [ "$compiler" = "$cxx" ] && source=$work/consumer.cpp
    if "$compiler" "$standard" -fsyntax-only -I"$include" "$source" >"$work/out" 2>&1; then
        echo "FAIL $standard: a 32-bit time_t consumer compiled"
        failures=$((failures + 1))
    elif ! grep -qF -- "$message" "$work/out"; then
        echo "FAIL $standard: refused without the message:"
        cat "$work/out"
        failures=$((failures + 1))
    elif ! "$compiler" "$standard" -fsyntax-only -I"$include" "${flags[@]}" "$source" >"$work/out" 2>&1; then
        echo "FAIL $standard: refused with ${flags[*]} too:"
        cat "$work/out"
        failures=$((failures + 1))
    fi
done
echo "time width: ${#cases[@]} consumers checked, $failures failed"
[ "$failures" -eq 0 ]
