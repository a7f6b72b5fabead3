#!/usr/bin/env bash
# The cards that card-image writes, as the file systems' own checks see them: a sound card is
# sound to fsck.fat and fsck.exfat, with every file of its layout; and a clip under its Normal
# and its Event name (two entries on the same clusters, as a cut inside an event move leaves it)
# is found by both checks, which keep the name they meet first, the Normal one, whole and cut the
# Event name to 0 bytes. The boot after a power cut in the README rests on the latter.
# Exit status 77 (skipped) where the tools are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export PATH=$PATH:/usr/sbin:/sbin
for tool in python3 mkfs.fat fsck.fat mkfs.exfat fsck.exfat; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing"; exit 77; }
done
work=$(mktemp -d /tmp/dcf-card-image.XXXXXX)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

for fs in fat32 exfat; do
  checker=fsck.fat
  [ "$fs" = exfat ] && checker=fsck.exfat
  # A sound card: 2 x 50 recordings, their 100 sub files, 50 tracks, and the 4 markers.
  "$here/card-image" --fs "$fs" --size 256M --pairs 50 "$work/sound.img"
  "$checker" -n "$work/sound.img" >"$work/out.txt" 2>&1 || fail "$fs: $checker -n: $(cat "$work/out.txt")"
  files=$("$here/card-image" --list "$work/sound.img" | grep -cv ' folder$' || true)
  [ "$files" = 254 ] || fail "$fs: $files files on the sound card, not 254"

  "$here/card-image" --fs "$fs" --two-names "$work/two.img"
  normal=/Normal/A/REC20261225-000000-1.mp4 event=/Event/A/SOS20261225-000000-1.mp4
  before=$("$here/card-image" --list "$work/two.img")
  [ "$(grep -c "^$normal \|^$event " <<<"$before")" = 2 ] || fail "$fs: fixture: $before"
  [ "$(grep "^$normal " <<<"$before" | cut -d' ' -f2-)" = "$(grep "^$event " <<<"$before" |
    cut -d' ' -f2-)" ] || fail "$fs: the two names do not share their clusters: $before"
  if "$checker" -n "$work/two.img" >"$work/out.txt" 2>&1; then fail "$fs: $checker -n finds nothing"; fi
  result=0
  "$checker" -a "$work/two.img" >"$work/out.txt" 2>&1 || result=$?
  ((result == 1)) || fail "$fs: $checker -a exited $result: $(cat "$work/out.txt")"
  after=$("$here/card-image" --list "$work/two.img")
  [ "$(grep "^$normal " <<<"$after")" = "$(grep "^$normal " <<<"$before")" ] ||
    fail "$fs: the Normal name changed: $(grep "^$normal " <<<"$after")"
  [ "$(grep "^$event " <<<"$after" | cut -d' ' -f3)" = 0 ] ||
    fail "$fs: the Event name was not cut to 0 bytes: $(grep "^$event " <<<"$after")"
  "$checker" -n "$work/two.img" >"$work/out.txt" 2>&1 || fail "$fs: damage left: $(cat "$work/out.txt")"
done
((failed == 0)) && echo "PASS"
exit $failed
