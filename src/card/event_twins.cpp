#include "card/event_twins.hpp"

#include <fcntl.h>

#include <cstring>
#include <new>
#include <span>

#include "card/direct/direct_reading.hpp"
#include "catalogue/layout.hpp"
#include "catalogue/list.hpp"
#include "catalogue/name.hpp"
#include "catalogue/record.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"
#include "recording/event_move.hpp"
#include "upkeep/protection.hpp"

namespace dcf {
namespace {

// An entry that holds no data: a file system's check leaves a copy so when it truncates it.
bool holdsNoData(const KeyedClip &clip) {
    return sizeOf(*clip.record) == 0;
}

// True when the sub file at subPath of the record holds no data and, as its folder read from the
// card's device shows, no cluster: removing it frees nothing. False where the card cannot show it.
bool subHoldsNothing(const DCF_FileInfo &record, DirectReading *card) {
    if (card == nullptr || record.subPath[0] == '\0' || subSizeOf(record) != 0) return false;
    char folder[DCF_PATH_LEN];
    std::memcpy(folder, record.subPath, std::strlen(record.subPath) + 1);
    char *slash = std::strrchr(folder, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    const char *name = record.subPath + (slash + 1 - folder);
    int fd = sys.open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    card->beginFolder(folder, fd, DirectReading::Names::Sought);
    struct stat st;
    uint32_t cluster = 1;
    bool nothing = card->statusOf(fd, name, st) == 0 && allocatedBytes(st) == 0 &&
                   card->firstClusterOf(name, cluster) && cluster == 0;
    sys.close(fd);
    return nothing;
}

// Removes the record's sub file where holdsNothing proved it empty; its path and size then leave
// the record.
void removeEmptySub(DCF_FileInfo &record, bool holdsNothing) {
    if (!holdsNothing || sys.unlink(record.subPath) != 0) return;
    record.subPath[0] = '\0';
    setSubSize(record, 0);
}

// Gives the sub file of an emptied clip (of db) to the clip whole under its Event name, which
// has none: renamed to the Event name, its size moving with it.
void handOverSub(DCF_FileInfo &empty, int db, DCF_FileInfo &event, int cam) {
    if (empty.subPath[0] == '\0' || event.subPath[0] != '\0' ||
        entry(DCF_DB_EVENT).subFileEnable[cam] == 0) {
        return;
    }
    if (!moveSubFile(empty, db, DCF_DB_EVENT, cam)) {
        lowerUsedSize(DCF_DB_EVENT, cam, subSizeOf(empty));
        entry(db).usedSize[cam] += subSizeOf(empty);
        return;
    }
    std::memcpy(event.subPath, empty.subPath, std::strlen(empty.subPath) + 1);
    setSubSize(event, subSizeOf(empty));
    empty.subPath[0] = '\0';
    setSubSize(empty, 0);
}

// The name in srcDb of the Event recording's file (its prefix srcDb's): false when it does not fit.
bool nameIn(std::span<char> out, const DCF_FileInfo &event, int srcDb) {
    const char *name = std::strrchr(event.path, '/');
    return name != nullptr && formatPath(out, "%s", name + 1) &&
           replaceAll(out, entry(DCF_DB_EVENT).prefix, entry(srcDb).prefix);
}

// True when path holds a sub file (a regular file) with data, its status into st.
bool holdsSubFile(const char *path, struct stat &st) {
    return sys.stat(path, &st) == 0 && holdsRecording(st) && allocatedBytes(st) > 0;
}

// Gives the Event recording without a sub file, or with one that holds nothing (emptied by the
// file system's check, no cluster as card shows), the one that a cut left under its old name in
// srcDb's sub folder: there only when the old name's recording is gone (else the sub file is that
// name's), renamed as the move would have renamed it after the empty one is removed. False when
// there is none.
bool adoptSubFile(DCF_FileInfo &event, int srcDb, int cam, DirectReading *card,
                  MoveWriteback &writeback) {
    char name[DCF_PATH_LEN], sub[DCF_PATH_LEN], old[DCF_PATH_LEN];
    struct stat st;
    if (!nameIn(name, event, srcDb) || !subFilePath(sub, srcDb, cam, name) ||
        !holdsSubFile(sub, st) || !recordingPath(old, srcDb, cam, name) ||
        presenceOf(old) != Presence::Absent) {
        return false;
    }
    if (event.subPath[0] != '\0') {
        bool nothing = subHoldsNothing(event, card);
        settleBeforeRename(writeback);
        removeEmptySub(event, nothing);
        if (event.subPath[0] != '\0') return false;
    }
    std::memcpy(event.subPath, sub, std::strlen(sub) + 1);
    setSubSize(event, allocatedBytes(st));
    entry(srcDb).usedSize[cam] += subSizeOf(event);
    settleBeforeRename(writeback);
    if (moveSubFile(event, srcDb, DCF_DB_EVENT, cam)) writeback.renamed = true;
    return true;
}

// The Event recordings of cam without a sub file with data, where Event keeps them, each given
// the one that a cut inside its move left under its old name in a category that keeps them too
// (on exFAT every writeback of the move writes the whole card, and a cut after the recording's
// rename reached it leaves its sub file behind, or under both names until the check empties one).
void adoptSubFiles(int cam, DirectReading *card, MoveWriteback &writeback) {
    if (entry(DCF_DB_EVENT).subFileEnable[cam] == 0) return;
    for (DCF_FileInfo *r = firstOf(fileList(DCF_DB_EVENT, cam)); r != nullptr; r = nextOf(r)) {
        if (r->subPath[0] != '\0' && subSizeOf(*r) != 0) continue;
        for (int db : {DCF_DB_NORMAL, DCF_DB_PARKING}) {
            if (entry(db).subFileEnable[cam] != 0 && !entry(db).formatFree &&
                adoptSubFile(*r, db, cam, card, writeback)) {
                break;
            }
        }
    }
}

}  // namespace

void leaveOut(int db, int cam, DCF_FileInfo *record) {
    DCF_DbInfo &e = entry(db);
    unlink(fileList(db, cam), record);
    --e.fileCount[cam];
    lowerUsedSize(db, cam, sizeOf(*record) + subSizeOf(*record));
    freeRecord(record);
}

// Elsewhere than on FAT32 and exFAT a cut leaves a rename whole (or the file system has none to
// cut): two names are one clip when they are links of one inode. On FAT32 and exFAT two entries
// on one chain are one clip, and a check that finds them truncates one to 0 bytes: a copy with
// no data beside one with data is what it left. Where the card could not tell a file's first
// cluster, two names with data count as one clip: counting them as two would let loop recording
// delete the old name and free the event's clusters, where counting them as one only keeps a
// clip out of the loop.
Twins judgeTwins(const KeyedClip &other, const KeyedClip &event, bool chained) {
    if (!chained) {
        return other.file != kUnknownFile && other.file == event.file ? Twins::OneClip
                                                                      : Twins::Distinct;
    }
    bool otherEmpty = holdsNoData(other), eventEmpty = holdsNoData(event);
    if (eventEmpty != otherEmpty) return eventEmpty ? Twins::EventEmptied : Twins::OtherEmptied;
    if (eventEmpty) return Twins::Distinct;
    if (other.file == kUnknownFile || event.file == kUnknownFile) return Twins::OneClip;
    return other.file == event.file ? Twins::OneClip : Twins::Distinct;
}

EventTwins::~EventTwins() {
    clear();
}

void EventTwins::clear() {
    for (Emptied *e = first_; e != nullptr;) {
        Emptied *next = e->next;
        sys.free(e);
        e = next;
    }
    first_ = nullptr;
    last_ = &first_;
}

bool EventTwins::waiting(const DCF_FileInfo *record) const {
    for (const Emptied *e = first_; e != nullptr; e = e->next) {
        if (e->empty == record) return true;
    }
    return false;
}

void EventTwins::meet(int db, int cam, const KeyedClip &other, const KeyedClip &event,
                      bool chained) {
    Twins twins = judgeTwins(other, event, chained);
    if (twins == Twins::Distinct) return;
    if (twins == Twins::OneClip) {
        leaveOut(db, cam, other.record);
        return;
    }
    bool eventEmpty = twins == Twins::EventEmptied;
    const KeyedClip &empty = eventEmpty ? event : other;
    // An Event copy met by a clip of Normal and one of Parking is the emptied copy of one.
    if (waiting(empty.record)) return;
    void *block = sys.malloc(sizeof(Emptied));
    if (block == nullptr) return;
    *last_ = new (block) Emptied{.next = nullptr,
                                 .cam = cam,
                                 .wholeDb = eventEmpty ? db : DCF_DB_EVENT,
                                 .whole = eventEmpty ? other.record : event.record,
                                 .emptyDb = eventEmpty ? DCF_DB_EVENT : db,
                                 .empty = empty.record,
                                 .holdsNothing = empty.file == 0};
    last_ = &(*last_)->next;
}

// Each pair in turn, on the card where mayWrite (a step that fails ends the pair's steps there,
// the catalogue saying what the card holds), then in the lists. What a cut between the steps
// leaves is settled by the next mount as this one does it, the event's footage kept:
// - the clip under the other name is protected and written back first: after that, in every
//   state that follows, loop recording leaves it alone, whatever name it is under;
// - the card is written back, then the empty entry is removed and the clip given the Event name
//   (no-replace, written back under it) with no writeback between: both change Event's folder,
//   and the new entry, of a name as long as the removed one, takes the removed one's slots where
//   no free slots come before them, one block then carrying both. A cut leaves the empty Event
//   entry (mended again), the clip under both names on one chain (listed as the event, the old
//   name left alone), or under its Event name alone. Where the new entry lies elsewhere, the
//   removal can reach the card without it: the clip is then listed protected in its category,
//   no longer an event, and kept;
// - the sub file and the track follow as in the event move, and the card is written back at
//   the end: a cut before leaves them under their old names, the track renamed by the next
//   mount, the sub file beside the clip's old name.
void EventTwins::settle(DirectReading *card, int cams) {
    MoveWriteback writeback;
    for (const Emptied *e = first_; e != nullptr; e = e->next) {
        bool renames = e->wholeDb != DCF_DB_EVENT;
        DCF_FileInfo &event = renames ? *e->empty : *e->whole;
        bool writes = card != nullptr && (!renames || protectRecording(*e->whole) == 0);
        if (writes && e->holdsNothing) {
            // The Event copy's sub file, when the check emptied it too, is proven empty before
            // the writeback, which its folder's read from the card would otherwise repeat.
            bool subEmpty = subHoldsNothing(event, card);
            settleBeforeRename(writeback);
            if (sys.unlink(e->empty->path) == 0) {
                removeEmptySub(event, subEmpty);
                if (!renames) {
                    handOverSub(*e->empty, e->emptyDb, event, e->cam);
                } else if (moveRecording(*e->whole, e->wholeDb, DCF_DB_EVENT, e->cam,
                                         TrackRule::MayFollow, writeback)) {
                    unlink(fileList(e->wholeDb, e->cam), e->whole);
                    insertBefore(e->empty, e->whole);
                }
            }
        }
        leaveOut(e->emptyDb, e->cam, e->empty);
    }
    if (card != nullptr) {
        for (int cam = 0; cam < cams; ++cam) adoptSubFiles(cam, card, writeback);
    }
    finishMove(writeback);
    clear();
}

}  // namespace dcf
