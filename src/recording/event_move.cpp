// The event move: the newest recording of each camera of the latest video name moves from one
// category into another under the new category's prefix, with its sub file, its track file and
// the counters of both categories. A recording whose file cannot be moved stays where it is, in
// the catalogue as on the card.
//
// Power cuts: a rename between two folders changes two directory blocks, which reach the card in
// any order when they are written back together: a cut then leaves the file under both names
// (two entries sharing its clusters) or under neither. The card is synced before the first
// rename, so that the move's writeback carries nothing but its own entries; after each rename
// the file's new entry is written back on its own (fsync of the file), so that on FAT it is on
// the card before the old folder's block, written by the sync before the move returns, drops
// the old one. A cut then leaves each file under its old name, under both, or under its new
// name, not under neither (tests/crashstates/README.md). exFAT's fsync writes every dirty block
// of the card, the old folder's too, so there the window of a rename stays open.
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

// Moves the sub file of a record that has just moved; the sizes move with the record, and
// subPath keeps naming the sub file where it really is when it cannot be renamed.
void moveSubFile(DCF_FileInfo *record, int srcDb, int dstDb, int cam) {
    char newSub[DCF_PATH_LEN];
    if (movedPath(newSub, record->subPath, srcDb, dstDb, cam, subFilePath)) {
        say("mv sub %s to %s\n", record->subPath, newSub);
        if (moveFile(record->subPath, newSub)) storePath(record->subPath, newSub);
    }
    lowerUsedSize(srcDb, cam, subSizeOf(*record));
    entry(dstDb).usedSize[cam] += subSizeOf(*record);
}

// Whether the card was synced before the move's first rename, and whether anything was renamed
// since, to be synced before the move returns.
struct MoveWriteback {
    bool settled = false;
    bool renamed = false;
};

// Syncs the card once before the move's first rename: the recording, its sub and track files
// reach the card under their old names, and the writeback after the renames is a short one.
void settleBeforeRename(MoveWriteback &writeback) {
    if (writeback.settled) return;
    sys.sync();
    writeback.settled = true;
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

// Moves the newest recording of camera cam from srcDb to dstDb; nothing changes when its file
// cannot be renamed, or when its track cannot follow and the file can be renamed back.
void moveNewest(int srcDb, int dstDb, int cam, bool withTrack, MoveWriteback &writeback) {
    DCF_FileInfo *record = lastOf(fileList(srcDb, cam));
    if (record == nullptr) return;
    char newPath[DCF_PATH_LEN];
    if (!movedPath(newPath, record->path, srcDb, dstDb, cam, recordingPath)) return;
    say("mv %s to %s\n", record->path, newPath);
    settleBeforeRename(writeback);
    if (!moveFile(record->path, newPath)) return;
    writeback.renamed = true;
    // From the rename on the process holds the recording in the destination folder: a process
    // that dies before the sub file and the track file follow leaves a card whose next mount
    // lists it in the destination without its sub file, the track keeping the old name until
    // that mount gives it the video's. Until the sync at the end of the move the card may still
    // hold the old names.
    if (withTrack && !trackFollows(*record, newPath, srcDb, dstDb, cam)) {
        // Video and track stay together: the recording goes back. Where it cannot, it stays
        // moved (as on the card) and the next mount renames the track.
        say("mv %s to %s\n", newPath, record->path);
        if (moveFile(newPath, record->path)) return;
    }
    storePath(record->path, newPath);
    unlink(fileList(srcDb, cam), record);
    append(fileList(dstDb, cam), record);
    DCF_DbInfo &src = entry(srcDb);
    DCF_DbInfo &dst = entry(dstDb);
    --src.fileCount[cam];
    lowerUsedSize(srcDb, cam, sizeOf(*record));
    ++dst.fileCount[cam];
    dst.usedSize[cam] += sizeOf(*record);
    blockOf(*record).countsAsSlot = false;
    dst.nextIndex[cam] = numberAfter(dst.nextIndex[cam]);
    if (src.subFileEnable[cam] && record->subPath[0] != '\0') {
        moveSubFile(record, srcDb, dstDb, cam);
    }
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
    if (writeback.renamed) sys.sync();
}

}  // namespace
}  // namespace dcf

// Moves the newest recording of every camera below camNum that took part in the latest video
// name from category srcDb to dstDb; refusals are reported by their lines only.
extern "C" DCF_API void DCF_MoveLastFile(int srcDb, int dstDb, int camNum) noexcept {
    if (!dcf::validDb(srcDb) || !dcf::validDb(dstDb)) return;
    dcf::moveLastFiles(srcDb, dstDb, camNum);
}
