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
#include "card/debris.hpp"
#include "card/direct/cluster_chain.hpp"
#include "card/format.hpp"
#include "catalogue/layout.hpp"
#include "catalogue/list.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/name.hpp"
#include "catalogue/position.hpp"
#include "catalogue/record.hpp"
#include "catalogue/slot_numbers.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

void refuseProtected(const DCF_FileInfo &record) {
    say("Can't Delete Protect File [%s]\n", record.path);
}

// Unlinks and frees a record whose files have been dealt with.
void forget(DCF_FileInfo *record, int db, int cam) {
    unlink(fileList(db, cam), record);
    --entry(db).fileCount[cam];
    freeRecord(record);
}

// Writes into out the lowest slot path of (db, cam) other than number skip that no slot record
// names and nothing on the card bears, not even a dangling link. False when no name can be had,
// also where the card cannot tell whether a name is free.
bool lowestFreeSlotPath(std::span<char> out, int db, int cam, int skip) {
    // Every number the list does not name is tried once; the card bears few others.
    for (int n = nextUnlistedSlotNumber(db, cam, 0); n >= 0;
         n = nextUnlistedSlotNumber(db, cam, n + 1)) {
        if (n == skip) continue;
        if (!slotPath(out, db, cam, n)) return false;
        Presence state = namePresenceOf(out.data());
        if (state != Presence::Present) return state == Presence::Absent;
    }
    return false;
}

// Puts a slot file of (db, cam) at a name that no file and no slot record bears, written into
// slot.path: place(path) renames or creates the file there, never replacing one, and gives 0 or
// -1 with errno set. The name is ".FREE" and the camera's slot count, or where a file already
// bears that, the lowest free number. False when no name can be had; else place's result in ret.
template <class Place>
bool placeAtFreeSlotName(DCF_FreeFile &slot, int db, int cam, Place place, int &ret) {
    int preferred = entry(db).freeFileCount[cam];
    bool named = preferred >= 0 && !slotNumberListed(db, cam, preferred) &&
                 slotPath(slot.path, db, cam, preferred);
    ret = named ? place(slot.path) : -1;
    if (named && (ret == 0 || errno != EEXIST)) return true;
    if (!lowestFreeSlotPath(slot.path, db, cam, preferred)) return false;
    ret = place(slot.path);
    return true;
}

// The "mv" line of a recording renamed to to.
void reportMoved(const char *from, const char *to, int ret) {
    say("mv [%s] to [%s] ret [%d]\n", from, to, ret);
}

// Sets aside the file at path, with its "mv" line, when its chain disagrees with its length:
// removing or recycling it could turn a FAT card read-only. True, with the rename's result in
// ret, when it was set aside (or tried); false when it may be removed as it is.
bool setAsideIfUnsound(CardChains &chains, const char *path, int &ret) {
    if (chains.verdictOf(path, WriteBack::Yes) != ChainVerdict::Disagrees) return false;
    char aside[DCF_PATH_LEN];
    ret = setAside(path, aside);
    reportMoved(path, aside, ret);
    return true;
}

// Renames the recording to a free slot name of (db, cam) and writes its "mv" line: the rename's
// result with its errno, or -1 with errno 0 when no name can be had.
int renameToSlot(const DCF_FileInfo &record, DCF_FreeFile &slot, int db, int cam) {
    int ret = -1;
    auto renameThere = [&](const char *path) { return renameNoReplace(record.path, path); };
    if (!placeAtFreeSlotName(slot, db, cam, renameThere, ret)) {
        errno = 0;
        return -1;
    }
    int renameError = errno;
    reportMoved(record.path, slot.path, ret);
    errno = renameError;
    return ret;
}

// Whether the record's sub file is on the card, where its camera keeps sub files; Absent where
// it keeps none or the record names none.
Presence subFilePresence(const DCF_FileInfo &record, int db, int cam) {
    bool keepsSub = entry(db).subFileEnable[cam] && record.subPath[0] != '\0';
    return keepsSub ? presenceOf(record.subPath) : Presence::Absent;
}

// Removes the record's sub file when sub says it is there (sets it aside where its chain
// disagrees with its length), and takes its size out of usedSize: 0, or the failed call's
// result.
int removeSubFile(const DCF_FileInfo &record, int db, int cam, Presence sub, CardChains &chains) {
    if (sub != Presence::Present) return 0;
    int ret = 0;
    if (!setAsideIfUnsound(chains, record.subPath, ret)) {
        ret = sys.unlink(record.subPath);
        say("rm sub [%s] ret [%d]\n", record.subPath, ret);
    }
    if (ret != 0) return ret;
    lowerUsedSize(db, cam, subSizeOf(record));
    return 0;
}

// Lists a new slot file of (db, cam), made as the format makes its pool, in place of one whose
// recording is gone from the card; it reserves its space only where the card has room for it
// beside the margin. Where it cannot be made (no room for its entry, no memory) the pool stays
// one short, as freeFileCount and the slot list show.
void addReplacementSlot(int db, int cam) {
    auto *slot = newRecord<DCF_FreeFile>();
    if (slot == nullptr) return;
    DCF_DbInfo &e = entry(db);
    int ret = -1;
    LateSlotCreator createThere = lateSlotCreator(e.freeFileSize[cam]);
    bool named = placeAtFreeSlotName(*slot, db, cam, createThere, ret);
    if (named) reportCreated(slot->path, ret);
    if (!named || ret != 0) {
        freeRecord(slot);
        return;
    }
    appendSlot(db, cam, slot);
    ++e.freeFileCount[cam];
    e.usedSize[cam] += e.freeFileSize[cam];
}

// Format-free category, the recording's file gone from the card (protected or not) or set
// aside: its sub file and camera-0 track follow, the record leaves, and a new slot file keeps
// the pool at its size. A process that dies before the new slot is made leaves a card whose next
// mount finds the pool one short. 0, or -1 with nothing changed when the card cannot tell whether
// the sub file is there, or the failed sub-file removal's result.
int replaceLostRecording(DCF_FileInfo *record, int db, int cam, CardChains &chains) {
    Presence sub = subFilePresence(*record, db, cam);
    if (sub == Presence::Unknown) return -1;
    int ret = removeSubFile(*record, db, cam, sub, chains);
    if (ret != 0) return ret;
    if (cam == 0) GpsDeleteFileByVideoFileName(db, 0, record->path);
    lowerUsedSize(db, cam, countedSize(*record, entry(db).freeFileSize[cam]));
    addReplacementSlot(db, cam);
    forget(record, db, cam);
    return 0;
}

// Format-free category: renames the recording to a free slot name, removes its camera-0 track
// file and lists the slot as the newest, so that the next recording of the camera takes it over.
// A recording whose file is gone (ENOENT) is replaced by a new slot file instead; for one that is
// not protected only a failed rename leads to the existence test, so that recycling costs none.
// One whose chain disagrees with its length is set aside instead of becoming a slot that the
// next recording would write into, and replaced as a lost one.
int recycle(DCF_FileInfo *record, int db, int cam) {
    CardChains chains;
    if (isProtected(record->mode)) {
        if (presenceOf(record->path) == Presence::Absent) {
            return replaceLostRecording(record, db, cam, chains);
        }
        refuseProtected(*record);
        return -1;
    }
    int setAsideResult = 0;
    if (setAsideIfUnsound(chains, record->path, setAsideResult)) {
        // A cut after the rename leaves the file set aside and the pool one short, as a
        // recording gone from the card does.
        return setAsideResult != 0 ? setAsideResult : replaceLostRecording(record, db, cam, chains);
    }
    auto *slot = newRecord<DCF_FreeFile>();
    if (slot == nullptr) return -1;
    int ret = renameToSlot(*record, *slot, db, cam);
    if (ret != 0) {
        // A read-only card answers the rename of a file that is gone with EROFS.
        bool gone = errno == ENOENT || presenceOf(record->path) == Presence::Absent;
        freeRecord(slot);
        return gone ? replaceLostRecording(record, db, cam, chains) : ret;
    }
    // From here on the card holds a slot file in place of the recording: a process that dies
    // now leaves a card whose next mount lists it as a slot, and the recording is gone as asked;
    // its track, owned by no video any more, is removed by that mount.
    // The track of a recording that no longer exists is of no use, and kept it would fill the
    // GPS folder by one file per recycled recording.
    if (cam == 0) GpsDeleteFileByVideoFileName(db, 0, record->path);
    appendSlot(db, cam, slot);
    ++entry(db).freeFileCount[cam];
    forget(record, db, cam);
    return 0;
}

// Category without slot files: removes the recording, its camera-0 track file and its sub file.
// A recording whose file is already gone only leaves the catalogue, with its track and sub file;
// one whose chain disagrees with its length is set aside in place of its removal and leaves the
// catalogue just as well, so that the loop goes on around it.
// Where the card cannot tell whether a file is there, nothing changes: taking that for "gone"
// would drop the record, and its size, while the file stays on the card, a protected one too.
int removeRecording(DCF_FileInfo *record, int db, int cam) {
    Presence main = presenceOf(record->path);
    Presence sub = subFilePresence(*record, db, cam);
    if (main == Presence::Unknown || sub == Presence::Unknown) return -1;
    int result = 0;
    CardChains chains;
    if (main == Presence::Present) {
        if (isProtected(record->mode)) {
            refuseProtected(*record);
            return -1;
        }
        if (!setAsideIfUnsound(chains, record->path, result)) {
            result = sys.unlink(record->path);
            say("rm [%s] ret [%d]\n", record->path, result);
        }
        if (result != 0) return result;
    }
    // The recording is gone from the card: a process that dies before its track and sub file
    // follow leaves a card whose next mount lists no recording and reads neither.
    if (cam == 0) GpsDeleteFileByVideoFileName(db, 0, record->path);
    int ret = removeSubFile(*record, db, cam, sub, chains);
    if (ret != 0) return ret;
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
