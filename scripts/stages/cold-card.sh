#!/usr/bin/env bash
# A cold mount of a whole FAT32 and exFAT card, quick: 1,000 recordings per camera folder in the
# test machine, on a Release build of its own, and the boot of a 1 GB card with the file
# system's check. Fails when the catalogue differs from the status calls' one or the look-only
# mount's from the mount's, when dcfcard check finds anything, says different things or changes
# the card (with ls and dump), on a gross regression (a mount or a look-only mount above twice
# the goal of 3 times reading every folder once), or when the boot's check cannot mend the card
# or its catalogue is not the card's; never on absolute times.
set -euo pipefail
. "$(dirname "$0")/common.bash"
cd "$(dirname "$0")/../.."
bench/cold-card/run --quick
