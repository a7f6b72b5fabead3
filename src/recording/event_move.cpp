// The event move: the newest recording of each camera of the latest video name moves from one
// category into another under the new category's prefix, with its sub file, its track file and
// the counters of both categories. A recording whose file cannot be moved stays where it is, in
// the catalogue as on the card.
//
// Power cuts: a rename between two folders changes two directory blocks, which reach the card in
// any order when they are written back together: a cut then leaves the file under both names
// (two entries sharing its clusters) or under neither. The card (its own file system, syncfs) is
// written back before the first rename: the move's writeback then carries nothing but its own
// entries, and the card's block device, clean, is not written back by the flusher until its
// expiry, half a minute later, however old its last changes were. After each rename the file's
// new entry is written back on its own (fsync of the file): vfat writes the block of the file's
// own entry and the FAT, no block of the folder it left, whose removal of the old entry the
// writeback at the end of the move writes. A cut then leaves each file under its old name, under
// both, or under its new name, not under neither (tests/crashstates/README.md). Two smaller
// windows stay: the new entry's long name may lie in the block before its short entry, which the
// fsync does not write (the short name alone on the clusters, "SOE44A~7.MP4"); and until the
// fsync the new entry's block, written back early, holds the entry with no clusters, which the
// next mount takes for an emptied Event copy and finishes (card/event_twins.cpp).
//
// exFAT: no order of calls can close the window. The driver's rename between folders
// (exfat_move_file, fs/exfat/namei.c) writes the new entry set and marks the old one deleted in
// one call, both in buffers of the block device, and every writeback the driver offers writes
// every dirty block of the device at once: fsync of a file or a folder (exfat_file_fsync:
// sync_blockdev), fdatasync (the same), syncfs and sync. Only a card mounted with dirsync writes
// each entry update as it is made, the new set before the old one's removal. Without it a cut
// inside the writeback leaves the file under its old name, both, its new name or neither. The
// move's fsyncs are therefore no ordering there; each writes the card once more.
#include "recording/event_move.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "DCF.h"
#include "catalogue/layout.hpp"
#include "catalogue/list.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/name.hpp"
#include "catalogue/table.hpp"
#include "gps/track.hpp"
#include "platform/sys.hpp"
#include "recording/naming.hpp"

namespace dcf {
namespace {

// A moved path, main or sub, holds at most 63 characters.
constexpr std::size_t kMovedPathLen = 64;

using FolderPath = bool (*)(std::span<char>, int, int, const char *);

// The path of a moved file: the file name of path, the source prefix replaced by the
// destination's, in the folder that folderPath gives for (dstDb, cam). False when the path
// cannot be split or the result does not fit out.
bool movedPath(std::span<char> out, const char *path, int srcDb, int dstDb, int cam,
               FolderPath folderPath) {
    SplitPath split;
    char name[DCF_PATH_LEN];
    if (!splitPath(path, split) || !formatPath(name, "%s", split.file)) return false;
    if (!replaceAll(name, entry(srcDb).prefix, entry(dstDb).prefix)) return false;
    return folderPath(out, dstDb, cam, name);
}

// Writes a renamed file's entry back to the card under its new name (fsync of the file): vfat
// writes the block of the file's own entry, and no block of the folder it left, whose removal
// of the old entry the sync at the end of the move writes.
void writeBackEntry(const char *path) {
    int fd = sys.open(path, kOpenFileItself | O_RDONLY, 0);
    if (fd < 0) return;
    sys.fsync(fd);
    sys.close(fd);
}

// Renames a file that an event moves, never onto an existing file, and writes its new entry
// back; false when the new path is longer than a moved path may be or the rename fails.
bool moveFile(const char *oldPath, const char *newPath) {
    if (std::strlen(newPath) >= kMovedPathLen) return false;
    if (renameNoReplace(oldPath, newPath) != 0) return false;
    writeBackEntry(newPath);
    return true;
}

// Copies a path that fits (it was built in a buffer of the same size) into a record's field.
void storePath(char (&field)[DCF_PATH_LEN], const char *path) {
    std::memcpy(field, path, std::strlen(path) + 1);
}

// The lowest camera of mask, or -1.
int lowestCamera(uint32_t mask) {
    for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
        if (mask & (1u << cam)) return cam;
    }
    return -1;
}

// True when the track of the record's video (its path still the old one, in srcDb) is renamed
// to dstDb's prefix or there is none; false when it stays under its old name (or the card cannot
// tell).
bool trackFollows(DCF_FileInfo &record, const char *newPath, int srcDb, int dstDb, int cam) {
    char track[DCF_PATH_LEN];
    if (GpsChangeFileNameByPrefix(&record, srcDb, dstDb, cam) == 0) {
        if (gpsTrackPath(track, dstDb, cam, newPath)) writeBackEntry(track);
        return true;
    }
    return !gpsTrackPath(track, srcDb, cam, record.path) || presenceOf(track) == Presence::Absent;
}

// Moves the newest recording of camera cam from srcDb to dstDb, at the tail of the destination
// list; nothing changes when its file cannot be renamed, or when its track cannot follow and the
// file can be renamed back.
void moveNewest(int srcDb, int dstDb, int cam, bool withTrack, MoveWriteback &writeback) {
    DCF_FileInfo *record = lastOf(fileList(srcDb, cam));
    TrackRule track = withTrack ? TrackRule::MustFollow : TrackRule::Stays;
    if (record == nullptr || !moveRecording(*record, srcDb, dstDb, cam, track, writeback)) {
        return;
    }
    unlink(fileList(srcDb, cam), record);
    append(fileList(dstDb, cam), record);
    DCF_DbInfo &dst = entry(dstDb);
    dst.nextIndex[cam] = numberAfter(dst.nextIndex[cam]);
}

// Moves each camera of the latest video name in turn; stops at a camera whose sub files would
// have no folder in the destination.
void moveCameras(int srcDb, int dstDb, int camNum, MoveWriteback &writeback) {
    const DCF_DbInfo &src = entry(srcDb);
    const DCF_DbInfo &dst = entry(dstDb);
    uint32_t mask = videoCamMask();
    int trackCam = lowestCamera(mask);
    int cams = camNum < DCF_CAM_NUM ? camNum : DCF_CAM_NUM;
    for (int cam = 0; cam < cams; ++cam) {
        if ((mask & (1u << cam)) == 0 || isEmpty(fileList(srcDb, cam))) continue;
        if (src.subFileEnable[cam] && !dst.subFileEnable[cam]) {
            sayLine("DCF move file ONLY support both enable sub file DB");
            return;
        }
        moveNewest(srcDb, dstDb, cam, cam == trackCam, writeback);
    }
}

// The event move of valid categories: the format-free refusal first, then each camera of the
// latest video name; what was renamed is on the card when the move returns.
void moveLastFiles(int srcDb, int dstDb, int camNum) {
    if (entry(srcDb).formatFree || entry(dstDb).formatFree) {
        sayLine("DCF move file NOT support format free now");
        return;
    }
    MoveWriteback writeback;
    moveCameras(srcDb, dstDb, camNum, writeback);
    finishMove(writeback);
}

}  // namespace

void settleBeforeRename(MoveWriteback &writeback) {
    if (writeback.settled) return;
    syncFileSystemOf(kRoot);
    writeback.settled = true;
}

bool moveRecording(DCF_FileInfo &record, int srcDb, int dstDb, int cam, TrackRule track,
                   MoveWriteback &writeback) {
    char newPath[DCF_PATH_LEN];
    if (!movedPath(newPath, record.path, srcDb, dstDb, cam, recordingPath)) return false;
    say("mv %s to %s\n", record.path, newPath);
    settleBeforeRename(writeback);
    if (!moveFile(record.path, newPath)) return false;
    writeback.renamed = true;
    // From the rename on the process holds the recording in the destination folder: a process
    // that dies before the sub file and the track file follow leaves a card whose next mount
    // lists it in the destination without its sub file, the track keeping the old name until
    // that mount gives it the video's. Until the writeback at the end of the move the card may
    // still hold the old names.
    if (track != TrackRule::Stays && !trackFollows(record, newPath, srcDb, dstDb, cam) &&
        track == TrackRule::MustFollow) {
        // Video and track stay together: the recording goes back. Where it cannot, it stays
        // moved (as on the card) and the next mount renames the track.
        say("mv %s to %s\n", newPath, record.path);
        if (moveFile(newPath, record.path)) return false;
    }
    storePath(record.path, newPath);
    DCF_DbInfo &src = entry(srcDb);
    DCF_DbInfo &dst = entry(dstDb);
    --src.fileCount[cam];
    lowerUsedSize(srcDb, cam, sizeOf(record));
    ++dst.fileCount[cam];
    dst.usedSize[cam] += sizeOf(record);
    blockOf(record).countsAsSlot = false;
    if (src.subFileEnable[cam] && record.subPath[0] != '\0') {
        moveSubFile(record, srcDb, dstDb, cam);
    }
    return true;
}

bool moveSubFile(DCF_FileInfo &record, int srcDb, int dstDb, int cam) {
    char newSub[DCF_PATH_LEN];
    bool moved = false;
    if (movedPath(newSub, record.subPath, srcDb, dstDb, cam, subFilePath)) {
        say("mv sub %s to %s\n", record.subPath, newSub);
        moved = moveFile(record.subPath, newSub);
        if (moved) storePath(record.subPath, newSub);
    }
    lowerUsedSize(srcDb, cam, subSizeOf(record));
    entry(dstDb).usedSize[cam] += subSizeOf(record);
    return moved;
}

void finishMove(const MoveWriteback &writeback) {
    if (writeback.renamed) syncFileSystemOf(kRoot);
}

}  // namespace dcf

// Moves the newest recording of every camera below camNum that took part in the latest video
// name from category srcDb to dstDb; refusals are reported by their lines only.
extern "C" DCF_API void DCF_MoveLastFile(int srcDb, int dstDb, int camNum) noexcept {
    if (!dcf::validDb(srcDb) || !dcf::validDb(dstDb)) return;
    dcf::moveLastFiles(srcDb, dstDb, camNum);
}
