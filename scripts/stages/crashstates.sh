#!/usr/bin/env bash
# The crash-state suite in its quick mode (tests/crashstates/run --quick): every card operation,
# and runs of two and three without a sync between them, recorded twice with its writes logged
# in a virtual machine with software emulation; a bounded number of the distinct crash states of
# each rebuilt from the log, each held to its promises, booted (FAT32 with the file system's
# repair, exFAT without) and given one clip pair; the counts of each class held to
# tests/crashstates/expected, and every planted fault caught on both file systems. It
# runs the driver of the sanitizer build given as $1, so the library is checked by ASan and
# UBSan in the machine too; without $1 the suite builds its own driver. The full mode with the
# figures: tests/crashstates/run --full (see tests/crashstates/README.md).
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -n "${1:-}" ]; then
  exec tests/crashstates/run --quick --jobs 1 --build "$1"
fi
exec tests/crashstates/run --quick --jobs 1
