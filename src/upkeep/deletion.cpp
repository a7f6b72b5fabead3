// Deletion by path or by position, and the one routine that takes a recording out of the
// catalogue: removed with its sub and track files, or in a format-free category renamed back
// into a slot file so that its space stays reserved.
#include "upkeep/deletion.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>

#include "DCF.h"
#include "catalogue/layout.hpp"
#include "catalogue/list.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/name.hpp"
#include "catalogue/position.hpp"
#include "catalogue/record.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

void refuseProtected(const DCF_FileInfo &record) {
    std::printf("Can't Delete Protect File [%s]\n", record.path);
}

// Unlinks and frees a record whose files have been dealt with.
void forget(DCF_FileInfo *record, int db, int cam) {
    unlink(fileList(db, cam), record);
    --entry(db).fileCount[cam];
    freeRecord(record);
}

// True when a slot record of (db, cam) names path.
bool listedAsSlot(const char *path, int db, int cam) {
    for (const DCF_FreeFile *s = firstOf(slotList(db, cam)); s != nullptr; s = nextOf(s)) {
        if (std::strcmp(s->path, path) == 0) return true;
    }
    return false;
}

// Whether a slot path may be given to a recycled recording: no slot record names it and nothing
// on the card bears it, not even a dangling link. Unknown when the card cannot tell.
Presence slotNamePresence(const char *path, int db, int cam) {
    if (listedAsSlot(path, db, cam)) return Presence::Present;
    return namePresenceOf(path);
}

// Writes into out the lowest slot path of (db, cam) other than number skip that is free. False
// when no name can be had.
bool lowestFreeSlotPath(std::span<char> out, int db, int cam, int skip) {
    // Every taken number is a file of the folder or a slot record, so the search ends.
    for (int n = 0; n < INT_MAX; ++n) {
        if (n == skip) continue;
        if (!slotPath(out, db, cam, n)) return false;
        Presence state = slotNamePresence(out.data(), db, cam);
        if (state != Presence::Present) return state == Presence::Absent;
    }
    return false;
}

// Renames the recording to a slot name of (db, cam) that no file and no slot record bears, and
// writes its "mv" line: ".FREE" and the camera's slot count, or where a file already bears that
// name, the lowest free number. The rename's result, or -1 when no name can be had.
int renameToSlot(const DCF_FileInfo &record, DCF_FreeFile &slot, int db, int cam) {
    int preferred = entry(db).freeFileCount[cam];
    bool named = preferred >= 0 && slotPath(slot.path, db, cam, preferred) &&
                 !listedAsSlot(slot.path, db, cam);
    int ret = named ? renameNoReplace(record.path, slot.path) : -1;
    if (!named || (ret != 0 && errno == EEXIST)) {
        if (!lowestFreeSlotPath(slot.path, db, cam, preferred)) return -1;
        ret = renameNoReplace(record.path, slot.path);
    }
    std::printf("mv [%s] to [%s] ret [%d]\n", record.path, slot.path, ret);
    return ret;
}

// Format-free category: renames the recording to a free slot name, removes its camera-0 track
// file and lists the slot as the newest, so that the next recording of the camera takes it over.
int recycle(DCF_FileInfo *record, int db, int cam) {
    if (isProtected(record->mode)) {
        refuseProtected(*record);
        return -1;
    }
    auto *slot = newRecord<DCF_FreeFile>();
    if (slot == nullptr) return -1;
    int ret = renameToSlot(*record, *slot, db, cam);
    if (ret != 0) {
        freeRecord(slot);
        return ret;
    }
    // From here on the card holds a slot file in place of the recording: a process that dies
    // now leaves a card whose next mount lists it as a slot, and the recording is gone as asked;
    // its track, owned by no video any more, is removed by that mount.
    // The track of a recording that no longer exists is of no use, and kept it would fill the
    // GPS folder by one file per recycled recording.
    if (cam == 0) GpsDeleteFileByVideoFileName(db, 0, record->path);
    append(slotList(db, cam), slot);
    ++entry(db).freeFileCount[cam];
    forget(record, db, cam);
    return 0;
}

// Category without slot files: removes the recording, its camera-0 track file and its sub file.
// A recording whose file is already gone only leaves the catalogue. Where the card cannot tell
// whether a file is there, nothing changes: taking that for "gone" would drop the record, and
// its size, while the file stays on the card, a protected one too.
int removeRecording(DCF_FileInfo *record, int db, int cam) {
    DCF_DbInfo &e = entry(db);
    Presence main = presenceOf(record->path);
    bool keepsSub = e.subFileEnable[cam] && record->subPath[0] != '\0';
    Presence sub = keepsSub ? presenceOf(record->subPath) : Presence::Absent;
    if (main == Presence::Unknown || sub == Presence::Unknown) return -1;
    int result = 0;
    if (main == Presence::Present) {
        if (isProtected(record->mode)) {
            refuseProtected(*record);
            return -1;
        }
        result = sys.unlink(record->path);
        std::printf("rm [%s] ret [%d]\n", record->path, result);
        if (result != 0) return result;
        // The recording is gone from the card: a process that dies before its track and sub
        // file follow leaves a card whose next mount lists no recording and reads neither.
        if (cam == 0) GpsDeleteFileByVideoFileName(db, 0, record->path);
    }
    if (sub == Presence::Present) {
        int ret = sys.unlink(record->subPath);
        std::printf("rm sub [%s] ret [%d]\n", record->subPath, ret);
        if (ret != 0) return ret;
        lowerUsedSize(db, cam, subSizeOf(*record));
    }
    lowerUsedSize(db, cam, sizeOf(*record));
    forget(record, db, cam);
    return result;
}

// The first record from the head of the list that path names, handed to deleteRecord; -1 when
// the path is off the path rule or names no record.
int deleteByPath(const char *path) {
    SplitPath split;
    ParsedName name;
    if (!splitPath(path, split) || !parseName(split.file, name)) return -1;
    int db = findDb(split.category);
    if (db < 0) return -1;
    int cam = findCam(db, split.camera);
    if (cam < 0) return -1;
    const DCF_FileQueue &list = fileList(db, cam);
    if (isEmpty(list)) {
        reportEmptyList();
        return -1;
    }
    for (DCF_FileInfo *r = firstOf(list); r != nullptr; r = nextOf(r)) {
        if (std::strcmp(r->path, path) == 0) return deleteRecord(r, db, cam);
    }
    return -1;
}

// The record at pos of list (db, cam) handed to deleteRecord; -2 for an empty list, -1 when the
// position finds no record.
int deleteAt(int db, int cam, int pos, bool fromTail) {
    Position at = recordAt(db, cam, pos, fromTail);
    if (at.listEmpty) return -2;
    if (at.record == nullptr) return -1;
    return deleteRecord(at.record, db, cam);
}

}  // namespace

int deleteRecord(DCF_FileInfo *record, int db, int cam) {
    return entry(db).formatFree ? recycle(record, db, cam) : removeRecording(record, db, cam);
}

}  // namespace dcf

// Deletes the catalogued recording whose path equals path: the result of the deletion, -1 when
// no record has that path.
extern "C" DCF_API int DCF_DeleteFileByFileName(const char *path) noexcept {
    if (path == nullptr) return -1;
    return dcf::deleteByPath(path);
}

// Deletes the recording at idx from the oldest end of list (db, cam): the result of the
// deletion, -2 for an empty list, -1 when idx finds no record.
extern "C" DCF_API int DCF_DeleteFileFromHeadByIdx(int db, int cam, int idx) noexcept {
    if (!dcf::validPair(db, cam)) return -1;
    return dcf::deleteAt(db, cam, idx, false);
}

// Deletes the recording at idx from the newest end of list (db, cam), with the same results.
extern "C" DCF_API int DCF_DeleteFileFromTailByIdx(int db, int cam, int idx) noexcept {
    if (!dcf::validPair(db, cam)) return -1;
    return dcf::deleteAt(db, cam, idx, true);
}
