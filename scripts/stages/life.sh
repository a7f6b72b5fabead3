#!/usr/bin/env bash
# A card over its life, quick: 3 loop cycles of a plain and a format-free card on FAT32 and
# exFAT in the test machine, on a Release build of its own, and 2 rounds of every operation on a
# card behind the write log. Fails when a card keeps files that nothing owns, when a format-free
# card's pool changes, or when a ratio of its last cycle to its first exceeds 2 (the figures'
# run holds it to 1.1); never on absolute times.
set -euo pipefail
. "$(dirname "$0")/common.bash"
cd "$(dirname "$0")/../.."
bench/life/run --quick
