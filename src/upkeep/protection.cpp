// Protection through the owner-write bit of the recording's file: the card is changed and synced
// first, the record after, so that the next mount sees what the record says.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "DCF.h"
#include "catalogue/list.hpp"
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

mode_t withWriteBits(mode_t mode, mode_t bits, bool protect) {
    return protect ? mode & ~bits : mode | bits;
}

// Changes the write bits of the open file from mode and reads the result back into changed.
// Only the owner-write bit changes where the file system keeps it on its own; where it does not
// (a FAT card mounted with umask=000 shows every write bit and answers a chmod of one of them
// with success), all three write bits change, which is what its read-only attribute stands for.
// 0, or -1 when the bit did not come out as asked (the file then keeps its mode, as far as the
// file system allows).
int applyOwnerWrite(int fd, mode_t mode, bool protect, uint32_t &changed) {
    for (mode_t bits : kWriteBitChoices) {
        int ret = sys.fchmod(fd, withWriteBits(mode, bits, protect) & kPermissionBits);
        if (ret != 0) return ret;
        struct stat st;
        ret = sys.fstat(fd, &st);
        if (ret != 0) return ret;
        if (isProtected(st.st_mode) == protect) {
            changed = st.st_mode;
            return 0;
        }
    }
    sys.fchmod(fd, mode & kPermissionBits);
    errno = EPERM;
    return -1;
}

// Changes the file at path itself, never what a symbolic link there points at (the open fails on
// a link). Through the descriptor nothing depends on /proc, which a recorder may not mount; a
// read-only open works on a protected file too, and does not wait on a FIFO.
int changeOwnerWrite(const char *path, bool protect, uint32_t &changed) {
    int fd = sys.open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return fd;
    struct stat st;
    int ret = sys.fstat(fd, &st);
    if (ret == 0) ret = applyOwnerWrite(fd, st.st_mode, protect, changed);
    int error = errno;
    sys.close(fd);
    errno = error;
    return ret;
}

// Puts the record at pos of list (db, cam) into the asked state, on the card and in the record.
// 0 when done or nothing to do, -2 for an empty list, -1 when pos finds no record, else the
// failing call's result with the record unchanged.
int setProtection(int db, int cam, int pos, bool fromTail, bool protect) {
    Position at = recordAt(db, cam, pos, fromTail);
    if (at.listEmpty) return -2;
    DCF_FileInfo *record = at.record;
    if (record == nullptr) return -1;
    if (isProtected(record->mode) == protect) return 0;
    uint32_t changed = 0;
    int ret = changeOwnerWrite(record->path, protect, changed);
    if (ret != 0) return ret;
    // A process that dies before the sync may leave the change unwritten; the next mount reads
    // whichever mode the card kept, and the record, which lives in memory only, is gone anyway.
    sys.sync();
    record->mode = changed;
    return 0;
}

// 1 when the record at pos of list (db, cam) is protected, 0 when it is not or there is none.
int testProtection(int db, int cam, int pos, bool fromTail) {
    const DCF_FileInfo *record = recordAt(db, cam, pos, fromTail).record;
    return record != nullptr && isProtected(record->mode) ? 1 : 0;
}

}  // namespace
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
