#!/usr/bin/env bash
# Makes the seed folders of fuzz_exfat_folder (fuzz/corpus/fuzz_exfat_folder/): the root folder
# of an exFAT image that mkfs.exfat (exfatprogs) formats, with its volume label, bitmap and
# up-case entries; and camera folders of entry sets shaped as the driver writes them (recording
# names, deleted, read-only and contiguous files among them, a name of 255 characters), one with
# a set torn before its name entries were written, and one with two sets of one name in other
# cases, and one with a set that carries a secondary entry past its names. The camera folders end in the option byte that seals their sets (name hash and
# checksum); one more folder's options seal its sets and then tear the checksum of the second, as
# a power cut between a set's writes leaves it. The seeds are committed; run this again only to
# change them.
# Usage: fuzz/make_exfat_folder_seeds.sh
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/corpus/fuzz_exfat_folder
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=$work/card.img
truncate -s 32M "$img"
PATH=$PATH:/usr/sbin:/sbin mkfs.exfat -L DCFSEED -c 4096 "$img" >/dev/null
python3 - "$img" "$out" <<'PY'
import struct, sys
img, out = sys.argv[1], sys.argv[2]
data = open(img, 'rb').read()
fat_at, heap_at = struct.unpack_from('<I', data, 80)[0], struct.unpack_from('<I', data, 88)[0]
root = struct.unpack_from('<I', data, 96)[0]
sector = 1 << data[108]
cluster = sector << data[109]

def chain(first):
    c, folder = first, b''
    while 2 <= c < 0xFFFFFFF7:
        at = heap_at * sector + (c - 2) * cluster
        folder += data[at:at + cluster]
        c = struct.unpack_from('<I', data, fat_at * sector + 4 * c)[0]
    return folder

def set_of(name, length=4096, attributes=0x20, first=9, flags=0x03):
    """File entry, stream extension and name entries; hash and checksum are sealed by the
    fuzz target's option byte."""
    names = (len(name) + 14) // 15
    file = bytearray(32)
    file[0], file[1] = 0x85, 1 + names
    struct.pack_into('<H', file, 4, attributes)
    stream = bytearray(32)
    stream[0], stream[1], stream[3] = 0xC0, flags, len(name)
    struct.pack_into('<QIIQ', stream, 8, length, 0, first, (length + cluster - 1) // cluster * cluster)
    entries = [file, stream]
    for i in range(names):
        e = bytearray(32)
        e[0] = 0xC1
        part = name[15 * i:15 * i + 15]
        e[2:2 + 2 * len(part)] = part.encode('utf-16-le')
        entries.append(e)
    return entries

def deleted(entries):
    for e in entries:
        e[0] &= 0x7F
    return entries

def save(name, sets, free=8, options=b'\x01'):
    folder = b''.join(bytes(e) for s in sets for e in s) + bytes(32 * free)
    open(out + '/' + name, 'wb').write(folder + options)

open(out + '/mkfs_root', 'wb').write(chain(root)[:32 * 16])
recs = [set_of('REC20240101-12000%d-%d.mp4' % (n, n), 1000 * n, first=10 + n) for n in range(1, 7)]
recs[1][0][4] |= 0x01  # read-only
recs[3] = deleted(recs[3])
recs[4][1][1] = 0x01  # a FAT chain
save('camera_folder', recs + [set_of('x' * 255, 1), set_of('GPS', 0, attributes=0x10)])
torn = set_of('REC20240101-120009-9.mp4')[:2]
save('torn_set', [set_of('REC20240101-120001-1.mp4'), torn, set_of('REC20240101-120002-2.mp4')])
# A set with a vendor's secondary entry after its names: the driver's look-up matches it, the
# parser does not know its shape.
extra = set_of('REC20240101-120003-3.mp4')
extra[0][1] += 1
extra.append(bytearray(b'\xe0' + bytes(31)))
save('extra_secondary', [set_of('REC20240101-120001-1.mp4'), extra])
save('checksum_torn', [set_of('REC20240101-12000%d-%d.mp4' % (n, n), 1000 * n) for n in (1, 2, 3)],
     options=b'\x03\x02')
save('same_name_twice', [set_of('REC20240101-120001-1.mp4', 1), set_of('rec20240101-120001-1.MP4', 2)])
PY
ls -l "$out"
