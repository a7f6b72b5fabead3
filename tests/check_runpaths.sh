#!/usr/bin/env bash
# check_runpaths.sh BUILD: every ELF program and shared library under BUILD has a runpath of
# absolute or $ORIGIN-relative folders only. An empty entry makes the dynamic linker search the
# current directory, any other relative one a folder below it.
set -euo pipefail
build=$1
checked=0
bad=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    checked=$((checked + 1))
    paths=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
    [ -n "$paths" ] || continue
    IFS=: read -r -a entries <<<"$paths:"
    if [[ "$paths" == *: || "$paths" == :* || "$paths" == *::* ]]; then
        echo "${file#"$build"/}: empty runpath entry in \"$paths\""
        bad=$((bad + 1))
        continue
    fi
    for entry in "${entries[@]}"; do
        if [[ "$entry" != /* && "$entry" != '$ORIGIN'* ]]; then
            echo "${file#"$build"/}: relative runpath entry \"$entry\""
            bad=$((bad + 1))
        fi
    done
done < <(find "$build" -type f \( -perm -u+x -o -name '*.so*' \) -print0)
echo "runpaths: $checked ELF files checked, $bad with a bad runpath"
[ "$bad" -eq 0 ]
