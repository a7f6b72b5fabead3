#!/usr/bin/env bash
# The FAT32 pass: every test of the test programs once more, on a real FAT32 card in a virtual
# machine (tests/fat/run). It runs the programs of the sanitizer build given as $1, so the FAT
# paths are checked by ASan and UBSan too and nothing is built twice; without $1 the runner makes
# its own Release build.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -n "${1:-}" ]; then
  exec tests/fat/run --build "$1"
fi
exec tests/fat/run
