#!/usr/bin/env bash
# A FAT pass: every test of the test programs once more, on a real card in a virtual machine
# (tests/fat/run), of the file system that names this stage: fat32.sh runs FAT32, exfat.sh (a
# link to this script) exFAT. It runs the programs of the sanitizer build given as $1, so the
# card's paths are checked by ASan and UBSan too and nothing is built twice; without $1 the runner
# makes its own Release build.
set -euo pipefail
. "$(dirname "$0")/common.bash"
fs=$(basename "$0" .sh)
cd "$(dirname "$0")/../.."
if [ -n "${1:-}" ]; then
  exec tests/fat/run --fs "$fs" --build "$1"
fi
exec tests/fat/run --fs "$fs"
