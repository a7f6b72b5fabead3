// Protection through the owner-write bit of the recording's file: the card is changed and
// written back first, the record after, so that the next mount sees what the record says. Where
// the card does not keep a release (as read back from the card), the release is undone and
// refused, and the record stays protected.
#include "upkeep/protection.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "DCF.h"
#include "card/read_only_on_card.hpp"
#include "catalogue/list.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/position.hpp"
#include "catalogue/record.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

constexpr mode_t kAllWrite = S_IWUSR | S_IWGRP | S_IWOTH;
// The owner-write bit alone first; all three write bits where that alone does not hold.
constexpr mode_t kWriteBitChoices[] = {S_IWUSR, kAllWrite};
constexpr mode_t kPermissionBits = 07777;
// The recording's own file, through a descriptor: nothing depends on /proc, which a recorder may
// not mount, and a read-only open works on a protected file too.
constexpr int kRecordingOpen = O_RDONLY | kOpenFileItself;

mode_t withWriteBits(mode_t mode, mode_t bits, bool protect) {
    return protect ? mode & ~bits : mode | bits;
}

// The FAT attribute word of the open file; false where the driver has no attribute ioctls.
bool readAttributes(int fd, uint32_t &attributes) {
    return sys.ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) == 0;
}

// The file as it was before a change, put back when the change fails after it began.
struct FileBefore {
    mode_t mode;
    bool hasAttributes;  // the driver shows the FAT attribute word
    uint32_t attributes;
};

// Puts the file's mode, and its attribute word where the driver shows one, back as they were,
// keeping errno. What cannot be put back (a card that has gone) stays as the failed change left
// it; the record is not changed either way.
void putBack(int fd, const FileBefore &before) {
    int error = errno;
    sys.fchmod(fd, before.mode & kPermissionBits);
    if (before.hasAttributes) {
        uint32_t attributes = before.attributes;
        sys.ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes);
    }
    errno = error;
}

// Writes the card of the open file back, the file's change with it: 0, or the failing call's
// result. An fsync alone is not enough on FAT: vfat's writes the block of the file's own entry
// and then the whole FAT, so the FAT part of every removal since the last writeback (a track's
// freed clusters) would reach the card ahead of the folder block that still names the removed
// file, and a cut from there to the next sync leaves an entry on free clusters, which the driver
// refuses when it frees or extends it. It also writes a renamed file's 8.3 entry without the
// long name in the block before it. syncfs writes every dirty block of the card in one pass, as
// a sync does, and shuts that window down to the pass itself; the fsync after it writes nothing
// more than the file's entry if that was dirtied again, and flushes the device's cache. On exFAT
// the fsync writes the whole device anyway.
int writeBack(int fd) {
    int ret = sys.syncfs(fd);
    return ret == 0 ? sys.fsync(fd) : ret;
}

// 0 where the card keeps the release just written back of the open file; -1 with errno
// EROFS, after saying so, where it keeps the file read-only: the exFAT driver without the
// attribute ioctls never clears the read-only attribute it read from the card, whatever chmod
// shows (a file protected since the card was mounted, and released, is released on the card;
// one read protected from the card stays so). Which of the two it is shows in the file's entry
// on the card, read where the card's device can be read. Where it cannot, a file that never
// showed protected before the library protected it (mayHoldCardAttribute false) had its inode built
// without the attribute and is released; any other gives -1 with errno EIO after its own line,
// nothing being known of it. A card that cannot tell its file system gives the failing call's
// result: such a card could be exFAT.
int releaseKept(const char *path, int fd, const FileBefore &before, bool mayHoldCardAttribute) {
    if (before.hasAttributes) return 0;
    struct statfs fs;
    int ret = sys.fstatfs(fd, &fs);
    if (ret != 0) return ret;
    if (fs.f_type != static_cast<decltype(fs.f_type)>(EXFAT_SUPER_MAGIC)) return 0;
    bool readOnly = false;
    if (!exfatReadOnlyOnCard(path, fd, readOnly)) {
        if (!mayHoldCardAttribute) return 0;
        say("Can't UnProtect File [%s]: its entry on the card cannot be read\n", path);
        errno = EIO;
        return -1;
    }
    if (!readOnly) return 0;
    say("Can't UnProtect File [%s]: the card keeps it read-only\n", path);
    errno = EROFS;
    return -1;
}

// Changes the write bits of the open file from mode and reads the result back into st. Only the
// owner-write bit changes where the file system keeps it on its own; where it does not (a FAT
// card mounted with umask=000 shows every write bit and answers a chmod of one of them with
// success), all three write bits change, which is what its read-only attribute stands for.
// 0, or -1 when the bit did not come out as asked; the caller puts the file back.
int changeWriteBits(int fd, mode_t mode, bool protect, struct stat &st) {
    for (mode_t bits : kWriteBitChoices) {
        int ret = sys.fchmod(fd, withWriteBits(mode, bits, protect) & kPermissionBits);
        if (ret != 0) return ret;
        ret = sys.fstat(fd, &st);
        if (ret != 0) return ret;
        if (isProtected(st.st_mode) == protect) return 0;
    }
    errno = EPERM;
    return -1;
}

// Where the driver shows the attribute word, makes its read-only attribute say what the mode
// says, and reads the mode back into st: the attribute is what the card keeps. It is read again
// here, the chmod having set it on its own on some drivers. 0, or -1 when the attribute does not
// come out as asked; the caller puts the file back.
int applyReadOnlyAttribute(int fd, const FileBefore &before, bool protect, struct stat &st) {
    uint32_t attributes = 0;
    if (!before.hasAttributes || !readAttributes(fd, attributes)) return 0;
    if (((attributes & ATTR_RO) != 0) != protect) {
        attributes ^= ATTR_RO;
        if (sys.ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes) != 0 ||
            !readAttributes(fd, attributes) || ((attributes & ATTR_RO) != 0) != protect) {
            errno = EPERM;
            return -1;
        }
    }
    int ret = sys.fstat(fd, &st);
    if (ret != 0) return ret;
    if (isProtected(st.st_mode) == protect) return 0;
    errno = EPERM;
    return -1;
}

// Puts the open file of record into the asked state, on the card, and reads its new mode into
// changed: 0, or the failing call's result with the file put back as it was. A power cut before
// the writeback returns leaves the card with the old mode or the new one; the record, which lives
// in memory only, goes with the process.
int changeFile(const DCF_FileInfo &record, int fd, bool protect, uint32_t &changed) {
    const char *path = record.path;
    struct stat st;
    int ret = sys.fstat(fd, &st);
    if (ret != 0) return ret;
    FileBefore before{.mode = st.st_mode, .hasAttributes = false, .attributes = 0};
    before.hasAttributes = readAttributes(fd, before.attributes);
    ret = changeWriteBits(fd, before.mode, protect, st);
    if (ret == 0) ret = applyReadOnlyAttribute(fd, before, protect, st);
    if (ret == 0) ret = writeBack(fd);
    if (ret == 0 && !protect) ret = releaseKept(path, fd, before, readOnlyFromCard(record));
    if (ret != 0) {
        // The protection put back is written back too: a release that reached the card before
        // it was found not kept (or not known to be) is undone there as well. A power cut in
        // between leaves the file released or protected on the card, the record protected.
        putBack(fd, before);
        int error = errno;
        writeBack(fd);
        errno = error;
        return ret;
    }
    changed = st.st_mode;
    return 0;
}

// True when the record already says the asked state of its file. A mode never read (0) says
// nothing of the file: the record counts as protected, but the file may still be writable, and
// the size update would then store that writable mode.
bool recordHolds(const DCF_FileInfo &record, bool protect) {
    return record.mode != 0 && isProtected(record.mode) == protect;
}

// Puts the record into the asked state, on the card and in the record: 0 when both hold it or
// the record already did, else the failing call's result with the file put back and the record
// unchanged.
int changeRecording(DCF_FileInfo &record, bool protect) {
    if (recordHolds(record, protect)) return 0;
    int fd = sys.open(record.path, kRecordingOpen, 0);
    if (fd < 0) return fd;
    uint32_t changed = 0;
    int ret = changeFile(record, fd, protect, changed);
    sys.close(fd);
    if (ret != 0) return ret;
    record.mode = changed;
    return 0;
}

// Puts the record at pos of list (db, cam) into the asked state, on the card and in the record.
// 0 when both hold it or the record already did, -2 for an empty list, -1 when pos finds no
// record, else the failing call's result with the file put back and the record unchanged.
int setProtection(int db, int cam, int pos, bool fromTail, bool protect) {
    Position at = recordAt(db, cam, pos, fromTail);
    if (at.listEmpty) return -2;
    if (at.record == nullptr) return -1;
    return changeRecording(*at.record, protect);
}

// 1 when the record at pos of list (db, cam) is protected, 0 when it is not or there is none.
int testProtection(int db, int cam, int pos, bool fromTail) {
    const DCF_FileInfo *record = recordAt(db, cam, pos, fromTail).record;
    return record != nullptr && isProtected(record->mode) ? 1 : 0;
}

}  // namespace

int protectRecording(DCF_FileInfo &record) {
    return changeRecording(record, true);
}

}  // namespace dcf

// Protects the recording at idx from the newest end of list (db, cam).
extern "C" DCF_API int DCF_ProtectFileFromTailByIdx(int db, int cam, int idx) noexcept {
    if (!dcf::validPair(db, cam)) return -1;
    return dcf::setProtection(db, cam, idx, true, true);
}

// Protects the recording at idx from the oldest end of list (db, cam).
extern "C" DCF_API int DCF_ProtectFileFromHeadByIdx(int db, int cam, int idx) noexcept {
    if (!dcf::validPair(db, cam)) return -1;
    return dcf::setProtection(db, cam, idx, false, true);
}

// Releases the recording at idx from the newest end of list (db, cam).
extern "C" DCF_API int DCF_UnProtectFileFromTailByIdx(int db, int cam, int idx) noexcept {
    if (!dcf::validPair(db, cam)) return -1;
    return dcf::setProtection(db, cam, idx, true, false);
}

// Releases the recording at idx from the oldest end of list (db, cam).
extern "C" DCF_API int DCF_UnProtectFileFromHeadByIdx(int db, int cam, int idx) noexcept {
    if (!dcf::validPair(db, cam)) return -1;
    return dcf::setProtection(db, cam, idx, false, false);
}

// 1 when the recording at idx from the newest end of list (db, cam) is protected, else 0.
extern "C" DCF_API int DCF_IsProtectFileFromTailByIdx(int db, int cam, int idx) noexcept {
    if (!dcf::validPair(db, cam)) return 0;
    return dcf::testProtection(db, cam, idx, true);
}

// 1 when the recording at idx from the oldest end of list (db, cam) is protected, else 0.
extern "C" DCF_API int DCF_IsProtectFileFromHeadByIdx(int db, int cam, int idx) noexcept {
    if (!dcf::validPair(db, cam)) return 0;
    return dcf::testProtection(db, cam, idx, false);
}
