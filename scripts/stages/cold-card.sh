#!/usr/bin/env bash
# A cold mount of a whole FAT32 and exFAT card, quick: 1,000 recordings per camera folder in the
# test machine, on a Release build of its own. Fails when the catalogue differs from the status
# calls' one or on a gross regression (a mount above twice the goal of 3 times reading every
# folder once); never on absolute times.
set -euo pipefail
. "$(dirname "$0")/common.bash"
cd "$(dirname "$0")/../.."
bench/cold-card/run --quick
