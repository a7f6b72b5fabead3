// Name allocation: the path of each new recording, shared by both cameras of one second, and the
// take-over of a slot file in format-free categories.
#include "recording/naming.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include "DCF.h"
#include "card/debris.hpp"
#include "card/direct/cluster_chain.hpp"
#include "catalogue/layout.hpp"
#include "catalogue/list.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/name.hpp"
#include "catalogue/record.hpp"
#include "catalogue/slot_numbers.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

// What one allocator remembers of the last new name it made.
struct DCF_NameState {
    std::time_t lastTime = 0;
    char lastName[DCF_PATH_LEN] = {};
    uint32_t camMask = 0;
    // Category and camera the last new name was made for; -1 until the first one. Only a
    // camera-0 name of the requested category may be shared within its second.
    int lastDb = -1;
    int lastCam = -1;
};

DCF_NameState g_videoState;
DCF_NameState g_photoState;

// No name can be given to a recording of (db, cam).
void reportNameError(int db, int cam) {
    say("create file name error DB [%d] Cam [%d]\n", db, cam);
}

// True when a request may take over the name made last: same second, same category, made by
// camera 0. Photos always get a name of their own.
bool sharesLastName(const DCF_NameState &state, int db, std::time_t moment) {
    return db != kPhoto && moment == state.lastTime && state.lastDb == db && state.lastCam == 0;
}

// Forms a fresh name from the moment and the camera's nextIndex. False, and state and buffer
// untouched, when the camera has no number left (after its line), the moment cannot be broken
// down or the path does not fit.
bool makeNewName(DCF_NameState &state, int db, int cam, std::span<char> out, std::time_t moment,
                 const char *ext) {
    int seq = entry(db).nextIndex[cam];
    if (!isSequenceNumber(seq)) {
        reportNameError(db, cam);
        return false;
    }
    std::tm tm{};
    if (localtime_r(&moment, &tm) == nullptr) return false;
    char path[DCF_PATH_LEN];
    if (!newRecordingPath(path, db, cam, tm, seq, ext)) return false;
    std::size_t size = std::strlen(path) + 1;
    std::memcpy(out.data(), path, size);
    std::memcpy(state.lastName, path, size);
    state.lastTime = moment;
    state.lastDb = db;
    state.lastCam = cam;
    if (db == kNormal) state.camMask = 1u << cam;
    return true;
}

// Gives camera cam the camera-0 name of this second in its own camera folder: the file name
// stays, extension included; only the camera folder changes.
bool shareLastName(DCF_NameState &state, int db, int cam, std::span<char> out) {
    const char *slash = std::strrchr(state.lastName, '/');
    if (slash == nullptr || !recordingPath(out, db, cam, slash + 1)) return false;
    DCF_DbInfo &e = entry(db);
    e.nextIndex[cam] = e.nextIndex[0];
    if (db == kNormal) state.camMask |= 1u << cam;
    return true;
}

// A slot file that shows neither length nor space may still own clusters on the card: on FAT32
// a keep-size reservation reaches the card as a cluster chain longer than the file, which only
// the driver's own truncation at eviction takes back. After a power cut that chain is on the card
// with nothing in memory to account for it, and the first write into the file makes the driver
// find "clusters badly computed" and turn the card read-only. Truncating the empty file to its
// length releases such a chain; where there is none it changes nothing, and a reservation held in
// memory (space shown) is kept for the recording. A failure here is ignored: the recording is
// named all the same, as the format ignores a reservation that fails.
void releaseStaleChain(const char *path) {
    int fd = sys.open(path, O_WRONLY | kOpenFileItself, 0);
    if (fd < 0) return;
    struct stat st;
    if (sys.fstat(fd, &st) == 0 && holdsRecording(st) && st.st_size == 0 && st.st_blocks == 0) {
        sys.ftruncate(fd, 0);
    }
    sys.close(fd);
}

// Takes the slot out of the list of (db, cam) and its counters, the file staying on the card.
void dropSlot(int db, int cam, DCF_FreeFile *slot) {
    unlinkSlot(db, cam, slot);
    freeRecord(slot);
    --entry(db).freeFileCount[cam];
}

// Sets aside the slot of (db, cam) whose chain disagrees with its length: renamed out of the
// pool, "rename" line and all, and no longer counted. Where the rename fails the file stays a
// slot on the card, which the next mount lists and tests again; it leaves the list either way.
// A cut after the rename leaves a card whose next mount finds the pool without it, as here.
void setAsideSlot(int db, int cam, DCF_FreeFile *slot) {
    char aside[DCF_PATH_LEN];
    int ret = setAside(slot->path, aside);
    say("rename [%s] to [%s] ret [%d]\n", slot->path, aside, ret);
    lowerUsedSize(db, cam, entry(db).freeFileSize[cam]);
    dropSlot(db, cam, slot);
}

// Renames the newest slot file of (db, cam) whose chain does not disagree with its length to
// path; each newer one that disagrees is set aside first. 0, -2 when no slot is left, or the
// failed rename's result with the slot still listed and the counters as they were.
int takeOverSlot(int db, int cam, const char *path) {
    DCF_FreeQueue &slots = slotList(db, cam);
    CardChains chains;
    DCF_FreeFile *slot;
    // Writing into a slot whose chain disagrees is what turns a FAT card read-only.
    while ((slot = lastOf(slots)) != nullptr &&
           chains.verdictOf(slot->path, WriteBack::Yes) == ChainVerdict::Disagrees) {
        setAsideSlot(db, cam, slot);
    }
    if (slot == nullptr) {
        reportNameError(db, cam);
        return -2;
    }
    int ret = renameNoReplace(slot->path, path);
    say("rename [%s] to [%s] ret [%d]\n", slot->path, path, ret);
    if (ret < 0) return ret;
    // Dying here leaves the slot's space under the recording's name; the next mount reads it as
    // a recording of the camera and no longer as a slot.
    dropSlot(db, cam, slot);
    releaseStaleChain(path);
    return 0;
}

// The shared body of both exported allocators.
int createName(DCF_NameState &state, int db, int cam, char *name, std::time_t moment,
               const char *ext) {
    std::span<char> out(name, DCF_PATH_LEN);
    bool made = sharesLastName(state, db, moment) ? shareLastName(state, db, cam, out)
                                                  : makeNewName(state, db, cam, out, moment, ext);
    if (!made) {
        name[0] = '\0';
        return -1;
    }
    if (!entry(db).formatFree) return 0;
    return takeOverSlot(db, cam, name);
}

// The checks of both exported allocators around createName: a bad request gives -1 and an
// empty name.
int checkedCreateName(DCF_NameState &state, int db, int cam, char *name, std::time_t moment,
                      const char *ext) {
    if (!validPair(db, cam) || name == nullptr || ext == nullptr) {
        if (name != nullptr) name[0] = '\0';
        return -1;
    }
    return createName(state, db, cam, name, moment, ext);
}

}  // namespace

uint32_t videoCamMask() {
    return g_videoState.camMask;
}

}  // namespace dcf

// Writes the path of a new video recording of (db, cam) into name: 0, -2 when a format-free
// camera has no slot left, the failed rename's result, or -1 (empty name) for a bad request.
extern "C" DCF_API int DCF_CreateFileName(int db, int cam, char *name, time_t moment,
                                          const char *ext) noexcept {
    return dcf::checkedCreateName(dcf::g_videoState, db, cam, name, moment, ext);
}

// As DCF_CreateFileName, with the photo allocator's own state.
extern "C" DCF_API int DCF_CreatePhotoFileName(int db, int cam, char *name, time_t moment,
                                               const char *ext) noexcept {
    return dcf::checkedCreateName(dcf::g_photoState, db, cam, name, moment, ext);
}
