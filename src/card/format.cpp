// The card format: folders and markers of every formatted category, the slot pools of the
// format-free ones, and the GPS folder. Nothing is rolled back: a card whose format failed keeps
// what was made, and is to be emptied before the next attempt.
#include "card/format.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <cerrno>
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
// file's length. A failed reservation is not a failure: the slot stays, with less space held.
bool makeSlot(int db, int cam, int n) {
    char folder[kSlotFolderLen];
    char path[kFormatPathLen];
    bool fits =
        cameraFolderPath(folder, db, cam) && formatPath(path, "%s/%s%d", folder, kSlotPrefix, n);
    DCF_DbInfo &e = entry(db);
    if (!fits || createSlotFile(path, e.freeFileSize[cam]) != 0) {
        sayLine("open formatfree file failed");
        return false;
    }
    ++e.freeFileCount[cam];
    return true;
}

// Fills the slot pool of a format-free category with pairs .FREEn (camera 0, then camera 1)
// while a whole pair and the margin still fit the budget. A process that dies here leaves a card
// with part of the pool, which the mount reads as it finds it.
bool fillSlotPool(int db, int64_t totalSize) {
    const DCF_DbInfo &e = entry(db);
    int64_t budget = poolBudget(totalSize, e.proportion);
    if (budget <= 0) return true;
    // Held arithmetic: the sum of two slot sizes and the running total cannot wrap.
    uint64_t pairSize = addHeld(e.freeFileSize[0], e.freeFileSize[1]);
    uint64_t done = 0;
    for (int n = 0;
         addHeld(addHeld(done, pairSize), kPoolMargin - 1) < static_cast<uint64_t>(budget); ++n) {
        if (pairSize == 0) return false;  // a pool of empty slots would never fill the budget
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            if (!makeSlot(db, cam, n)) return false;
            done = addHeld(done, e.freeFileSize[cam]);
        }
    }
    return true;
}

// Lays out one category: folder, marker, camera and sub folders, then the slot pool. False at
// the first failure, after its message.
bool formatCategory(int db, int64_t totalSize, int cams) {
    const DCF_DbInfo &e = entry(db);
    char path[kFormatPathLen];
    if (!makeFolder(categoryFolderPath(path, db), path)) {
        sayFailure("create DB fail");
        return false;
    }
    int fd = createFile(markerPath(path, db), path);
    if (fd < 0) {
        sayLine("error: open failed");
        return false;
    }
    sys.close(fd);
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
    return e.formatFree == 0 || fillSlotPool(db, totalSize);
}

// Lays out every formatted category, then the GPS folder; 0, or -1 at the first failure.
int layOut(int64_t totalSize, int cams) {
    for (int db : kCardCategories) {
        if (!formatCategory(db, totalSize, cams)) return -1;
    }
    return _DCF_CreateGPSFolder();
}

// 0 when the whole layout and the GPS folder were made; -1 at the first failure. What was made
// is on the card when the call returns: until written back, a power cut would leave a blank
// card, or one without markers, that no mount accepts. The slot files stay reserved only while
// their inodes are cached, so a cut still leaves them with clusters beyond their length of 0,
// which fsck reports; the next mount reads them as slots all the same.
int format(int64_t totalSize, int camNum) {
    int result = layOut(totalSize, camNum < DCF_CAM_NUM ? camNum : DCF_CAM_NUM);
    sys.sync();
    return result;
}

}  // namespace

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

}  // namespace dcf

// Prepares an empty card for cameras 0..camNum-1 (at most two); 0, or -1 at the first failure
// with everything made so far left on the card.
extern "C" DCF_API int DCF_Format(int64_t totalSize, int camNum) noexcept {
    return dcf::format(totalSize, camNum);
}
