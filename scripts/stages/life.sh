#!/usr/bin/env bash
# A card over its life, quick: 3 loop cycles of a plain and a format-free card on FAT32 and
# exFAT in the test machine, on a Release build of its own, and 2 rounds of every operation on a
# card behind the write log. Fails when a card keeps files that nothing owns, when a format-free
# card's pool changes, or when a ratio of its last cycle to its first exceeds 2 (the figures'
# run holds it to 1.1); never on absolute times. Then one cycle with a file planted that nothing
# owns, which the bench must catch.
set -euo pipefail
. "$(dirname "$0")/common.bash"
cd "$(dirname "$0")/../.."
bench/life/run --quick
if bench/life/run --cycles 1 --kinds formatfree --fs fat32 --fault debris \
  --build build-life >/dev/null 2>&1; then
  stage_fail "the file planted on the card went unnoticed"
fi
echo "life: the planted file was caught"
