#!/usr/bin/env bash
# Makes the seed folders of fuzz_fat_folder (fuzz/corpus/fuzz_fat_folder/) from a FAT32 image
# that mkfs.fat (dosfstools) formats and mtools fills: the root folder with its volume label,
# a camera folder of recording names with deleted, read-only and hidden files among them, and a
# folder of 8.3 names in both cases, mixed-case, long, non-ASCII and beyond-16-bit names. Two
# more are those folders changed as no driver writes them: a long name with a lone surrogate,
# and two entries of one name. The seeds are committed; run this again only to change them.
# Usage: fuzz/make_fat_folder_seeds.sh
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus/fuzz_fat_folder
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=$work/card.img
PATH=$PATH:/usr/sbin:/sbin
export MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
# 512-byte clusters keep each folder a few clusters long.
mkfs.fat -F 32 -s 1 -S 512 -n DCFSEED -C "$img" 40960 >/dev/null
echo data >"$work/f"
put() { mcopy -i "$img" -D o "$work/f" "::/$1"; }
mmd -i "$img" ::/Normal ::/Normal/A ::/Names
for n in 1 2 3 4 5 6 7 8; do put "Normal/A/REC20240101-12000$n-$n.mp4"; done
mmd -i "$img" ::/Normal/A/REC20240101-120009-9.mp4
mdel -i "$img" ::/Normal/A/REC20240101-120003-3.mp4 ::/Normal/A/REC20240101-120006-6.mp4
put "Normal/A/REC20240101-120010-10.mp4"
mattrib -i "$img" +r ::/Normal/A/REC20240101-120002-2.mp4
mattrib -i "$img" +h ::/Normal/A/REC20240101-120004-4.mp4
for name in ABCD.MP4 efgh.mp4 Mixed.Mp4 "caf$(printf '\xc3\xa9').mp4" \
  "smile$(printf '\xf0\x9f\x98\x80').mp4" "$(printf 'long%.0s' {1..24}).mp4" "A~1.MP4" \
  "two.dots.mp4" "trail."; do
  put "Names/$name"
done
python3 - "$img" "$out" <<'EOF'
import struct, sys
img, out = sys.argv[1], sys.argv[2]
data = open(img, 'rb').read()
bps, spc, reserved, fats = struct.unpack_from('<HBHB', data, 11)
fat_len, root = struct.unpack_from('<I', data, 36)[0], struct.unpack_from('<I', data, 44)[0]
cluster = bps * spc
fat_at, data_at = reserved * bps, (reserved + fats * fat_len) * bps

def chain(first):
    c, out = first, b''
    while 2 <= c < 0x0FFFFFF7:
        at = data_at + (c - 2) * cluster
        out += data[at:at + cluster]
        c = struct.unpack_from('<I', data, fat_at + 4 * c)[0] & 0x0FFFFFFF
    return out

def sub(folder, name11):
    for i in range(0, len(folder), 32):
        e = folder[i:i + 32]
        if e[:11] == name11 and e[11] != 0x0F:
            return chain(struct.unpack_from('<H', e, 20)[0] << 16 | struct.unpack_from('<H', e, 26)[0])
    raise SystemExit('no folder ' + name11.decode())

def save(name, folder):
    open(out + '/' + name, 'wb').write(folder)

root_folder = chain(root)
camera = sub(sub(root_folder, b'NORMAL     '), b'A          ')
names = sub(root_folder, b'NAMES      ')
save('mkfs_root', root_folder)
save('mtools_camera_folder', camera)
save('mtools_names', names)
def first_run(folder):
    """The first recording's run: its two slots and its short entry."""
    at = folder.index(b'\x42', 64)
    return at, bytearray(folder[at:at + 96])

def retitle(run, digit, size):
    """The run under another short name (its slots' checksum to match) and another length."""
    run[64 + 7] = ord(digit)
    s = 0
    for b in run[64:75]:
        s = (((s & 1) << 7) + (s >> 1) + b) & 0xFF
    run[13] = run[32 + 13] = s
    run[64 + 28:64 + 32] = struct.pack('<I', size)
    return run

def insert(folder, at, run):
    return bytes(folder[:at] + run + folder[at:len(folder) - len(run)])

# The first recording's name followed by a lone low surrogate, before the recording itself: the
# driver drops the surrogate, so its look-up of the name stops at this entry.
at, run = first_run(camera)
run[28:32] = b'\x00\xdc\x00\x00'
save('lone_surrogate', insert(camera, at, retitle(run, '8', 40960)))
# The first recording's run twice, the copy under another short name: two entries that answer
# to one long name.
at, run = first_run(camera)
save('duplicate_names', insert(camera, at + 96, retitle(run, '9', 40960)))
EOF
ls -l "$out"
