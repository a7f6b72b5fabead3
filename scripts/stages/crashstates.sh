#!/usr/bin/env bash
# The crash-state suite in its quick mode (tests/crashstates/run --quick): every card operation
# run once with its writes logged in a virtual machine with software emulation, a bounded number
# of the crash states of each rebuilt from the log, each checked by the file system's checker,
# a boot and one recorded clip pair, on FAT32 and exFAT; the planted faults must be caught. It
# runs the driver of the sanitizer build given as $1, so the library is checked by ASan and
# UBSan in the machine too; without $1 the suite builds its own driver. The full mode with the
# figures: tests/crashstates/run --full (see tests/crashstates/README.md).
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -n "${1:-}" ]; then
  exec tests/crashstates/run --quick --jobs 1 --build "$1"
fi
exec tests/crashstates/run --quick --jobs 1
