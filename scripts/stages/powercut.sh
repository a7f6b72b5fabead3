#!/usr/bin/env bash
# The power-cut suite in its quick mode (tests/powercut/run --quick): a few dozen power cuts of
# a FAT32 card under a recorder in a virtual machine with software emulation, each checked by
# fsck.fat -n and by a fresh mount against the journal of finished clips, half of them on cards
# that boot with fsck.fat -a before the mount (after which every boot must record), two on a
# 4 GiB card whose recorder does not sync each clip (where its protections must be kept), and a
# planted fault that must be caught. It runs the recorder of the sanitizer build given as $1, so the library is
# checked by ASan and UBSan in the machine too; without $1 the suite builds its own recorder.
# The full mode with the figures: tests/powercut/run --full (see tests/powercut/README.md).
set -euo pipefail
. "$(dirname "$0")/common.bash"
cd "$(dirname "$0")/../.."
if [ -n "${1:-}" ]; then
  exec tests/powercut/run --quick --accel tcg --jobs 2 --build "$1"
fi
exec tests/powercut/run --quick --accel tcg --jobs 2
