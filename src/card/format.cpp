// The card format: folders and markers of every formatted category, the slot pools of the
// format-free ones, and the GPS folder; the pools are filled the same way by the repair of a card
// whose format a cut left part way. Nothing is rolled back: a card whose format failed keeps what
// was made, which the repair completes.
#include "card/format.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "DCF.h"
#include "catalogue/layout.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

constexpr std::size_t kFormatPathLen = 64;
constexpr std::size_t kSlotFolderLen = 32;
// Markers and slot files keep the owner-write bit: a slot becomes a recording by renaming, and a
// recording without that bit counts as protected.
constexpr mode_t kFileMode = 0666;

// mkdir with mode 0700; a path that does not fit fails like the call, with ENAMETOOLONG.
bool makeFolder(bool fits, const char *path) {
    if (!fits) {
        errno = ENAMETOOLONG;
        return false;
    }
    return sys.mkdir(path, 0700) == 0;
}

// createCardFile of a path that may not have fitted its buffer; -1 when it did not.
int createFile(bool fits, const char *path) {
    if (!fits) return -1;
    return createCardFile(path);
}

// The category's share of the card: totalSize * proportion / 100, truncated toward zero, held
// to the 64-bit range where the product would leave it.
int64_t poolBudget(int64_t totalSize, int32_t proportion) {
    int64_t product;
    if (__builtin_mul_overflow(totalSize, static_cast<int64_t>(proportion), &product)) {
        return (totalSize < 0) != (proportion < 0) ? INT64_MIN : INT64_MAX;
    }
    return product / 100;
}

// a + b, held at the top of the range instead of wrapping.
uint64_t addHeld(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// Creates .FREEn in the folder of camera cam and reserves the slot size without changing the
// file's length, counting it in freeFileCount. A failed reservation is not a failure: the slot
// stays, with less space held. Completing a pool, a slot already there stays as it is and each
// one made gets its line.
bool makeSlot(int db, int cam, int n, PoolFill &fill) {
    char folder[kSlotFolderLen];
    char path[kFormatPathLen];
    DCF_DbInfo &e = entry(db);
    bool fits =
        cameraFolderPath(folder, db, cam) && formatPath(path, "%s/%s%d", folder, kSlotPrefix, n);
    int ret = -1;
    if (fits) {
        ret = createSlotFile(path, e.freeFileSize[cam], fill.complete ? O_EXCL : 0);
    } else {
        errno = ENAMETOOLONG;
    }
    int error = errno;
    if (fill.complete && ret != 0 && error == EEXIST) return true;
    if (fill.complete && fits) reportCreated(path, ret);
    if (!fill.complete && ret != 0) sayLine("open formatfree file failed");
    errno = error;
    if (ret != 0) return false;
    ++e.freeFileCount[cam];
    ++fill.made;
    return true;
}

// Creates the marker of the category's mode; false after the format's line.
bool makeMarker(int db) {
    char path[kFormatPathLen];
    int fd = createFile(markerPath(path, db), path);
    if (fd < 0) {
        sayLine("error: open failed");
        return false;
    }
    sys.close(fd);
    return true;
}

// Lays out one category: folder, camera and sub folders, and its marker; in a format-free
// category the slot pool comes before the marker, written back first, so that a cut inside the
// pool leaves a category without its marker, which the mount refuses and the repair completes,
// never a short pool that the mount takes as it is. False at the first failure, after its line.
bool formatCategory(int db, int64_t totalSize, int cams) {
    const DCF_DbInfo &e = entry(db);
    char path[kFormatPathLen];
    if (!makeFolder(categoryFolderPath(path, db), path)) {
        sayFailure("create DB fail");
        return false;
    }
    if (e.formatFree == 0 && !makeMarker(db)) return false;
    for (int cam = 0; cam < cams; ++cam) {
        if (!makeFolder(cameraFolderPath(path, db, cam), path)) {
            sayFailure("create Cam fail");
            return false;
        }
        if (e.subFileEnable[cam] && !makeFolder(subFolderPath(path, db, cam), path)) {
            sayFailure("create Sub Cam fail");
            return false;
        }
    }
    if (e.formatFree == 0) return true;
    PoolFill fill;
    if (!fillSlotPool(db, totalSize, fill)) return false;
    sys.sync();
    return makeMarker(db);
}

// Lays out every formatted category, then the GPS folder; 0, or -1 at the first failure.
int layOut(int64_t totalSize, int cams) {
    for (int db : kCardCategories) {
        if (!formatCategory(db, totalSize, cams)) return -1;
    }
    return _DCF_CreateGPSFolder();
}

// 0 when the whole layout and the GPS folder were made; -1 at the first failure. What was made
// is on the card when the call returns. A cut before leaves, in write-back order, the pieces of
// one writeback in any subset on top of the earlier ones: a blank card, or a layout in part that
// the mount refuses (a piece or a marker missing) and the repair completes, once the file
// system's check has removed a folder whose entry reached the card and whose cluster did not.
// The slot files stay reserved only while their inodes are cached, so a cut still leaves them
// with clusters beyond their length of 0, which fsck reports; the next mount reads them as slots
// all the same.
int format(int64_t totalSize, int camNum) {
    int result = layOut(totalSize, camNum < DCF_CAM_NUM ? camNum : DCF_CAM_NUM);
    sys.sync();
    return result;
}

}  // namespace

int64_t slotPairCount(int db, int64_t totalSize) {
    const DCF_DbInfo &e = entry(db);
    int64_t budget = poolBudget(totalSize, e.proportion);
    if (budget < kPoolMargin) return 0;
    // Held arithmetic: the sum of two slot sizes cannot wrap.
    uint64_t pairSize = addHeld(e.freeFileSize[0], e.freeFileSize[1]);
    if (pairSize == 0) return -1;  // a pool of empty slots would never fill the budget
    return static_cast<int64_t>(static_cast<uint64_t>(budget - kPoolMargin) / pairSize);
}

// A process that dies here leaves part of the pool and, in a format, no marker yet: the mount
// refuses the category and the repair completes the pool.
bool fillSlotPool(int db, int64_t totalSize, PoolFill &fill) {
    int64_t pairs = slotPairCount(db, totalSize);
    if (pairs < 0) {
        errno = EINVAL;
        return false;
    }
    for (int64_t n = 0; n < pairs && n <= INT_MAX; ++n) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            if (!makeSlot(db, cam, static_cast<int>(n), fill)) return false;
        }
    }
    return true;
}

int createCardFile(const char *path, int extraFlags) {
    return sys.open(path, O_WRONLY | O_CREAT | extraFlags, kFileMode);
}

int createSlotFile(const char *path, uint64_t size, int extraFlags) {
    int fd = createCardFile(path, extraFlags);
    if (fd < 0) return -1;
    // A truncation to the length of 0 that the file has frees every cluster beyond it.
    if (size != 0 && sys.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) != 0) {
        sys.ftruncate(fd, 0);
    }
    sys.close(fd);
    return 0;
}

// A reservation that took the card's last clusters would leave no room for the recordings that
// loop recording makes room for.
LateSlotCreator lateSlotCreator(uint64_t size) {
    struct statfs fs;
    if (sys.statfs(kRoot, &fs) != 0) return LateSlotCreator{0};
    uint64_t free = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize);
    bool room = free >= size && free - size >= static_cast<uint64_t>(kPoolMargin);
    return LateSlotCreator{room ? size : 0};
}

int LateSlotCreator::operator()(const char *path) const {
    return createSlotFile(path, reserved, O_EXCL);
}

}  // namespace dcf

// Prepares an empty card for cameras 0..camNum-1 (at most two); 0, or -1 at the first failure
// with everything made so far left on the card.
extern "C" DCF_API int DCF_Format(int64_t totalSize, int camNum) noexcept {
    return dcf::format(totalSize, camNum);
}
