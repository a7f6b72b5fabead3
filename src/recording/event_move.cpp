// The event move: the newest recording of each camera of the latest video name moves from one
// category into another under the new category's prefix, with its sub file, its track file and
// the counters of both categories. A recording whose file cannot be moved stays where it is, in
// the catalogue as on the card.
//
// Power cuts: a rename between two folders changes two directory blocks, which reach a FAT card
// in any order, so a cut while they are written leaves the file under both names (two entries
// sharing its clusters) or under neither. No order of calls closes that window; what the move
// does is keep it short. The card is synced before the first rename, so that the writeback after
// the renames carries nothing but the renamed entries, and synced again before the move
// returns, so that what the catalogue says is what the card keeps. Outside those writebacks a
// cut leaves every file under its old name. (Writing the new folders back ahead of the old ones,
// with fsync, was measured worse on FAT: vfat writes a renamed file's new entry in two steps, and
// cuts between them left entries without their long names and lost files.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "DCF.h"
#include "catalogue/layout.hpp"
#include "catalogue/list.hpp"
#include "catalogue/name.hpp"
#include "catalogue/table.hpp"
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

// Renames a file that an event moves, never onto an existing file; false when the new path is
// longer than a moved path may be or the rename fails.
bool moveFile(const char *oldPath, const char *newPath) {
    if (std::strlen(newPath) >= kMovedPathLen) return false;
    return renameNoReplace(oldPath, newPath) == 0;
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
        std::printf("mv sub %s to %s\n", record->subPath, newSub);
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

// Moves the newest recording of camera cam from srcDb to dstDb; nothing changes when its file
// cannot be renamed.
void moveNewest(int srcDb, int dstDb, int cam, bool withTrack, MoveWriteback &writeback) {
    DCF_FileInfo *record = lastOf(fileList(srcDb, cam));
    if (record == nullptr) return;
    char newPath[DCF_PATH_LEN];
    if (!movedPath(newPath, record->path, srcDb, dstDb, cam, recordingPath)) return;
    std::printf("mv %s to %s\n", record->path, newPath);
    settleBeforeRename(writeback);
    if (!moveFile(record->path, newPath)) return;
    writeback.renamed = true;
    // From the rename on the process holds the recording in the destination folder: a process
    // that dies before the sub file and the track file follow leaves a card whose next mount
    // lists it in the destination without its sub file, the track keeping the old name (and
    // removed by that mount, no video owning it). Until the sync at the end of the move the card
    // may still hold the old names.
    if (withTrack) GpsChangeFileNameByPrefix(record, srcDb, dstDb, cam);
    storePath(record->path, newPath);
    unlink(fileList(srcDb, cam), record);
    append(fileList(dstDb, cam), record);
    DCF_DbInfo &src = entry(srcDb);
    DCF_DbInfo &dst = entry(dstDb);
    --src.fileCount[cam];
    lowerUsedSize(srcDb, cam, sizeOf(*record));
    ++dst.fileCount[cam];
    dst.usedSize[cam] += sizeOf(*record);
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
            std::puts("DCF move file ONLY support both enable sub file DB");
            return;
        }
        moveNewest(srcDb, dstDb, cam, cam == trackCam, writeback);
    }
}

// The event move of valid categories: the format-free refusal first, then each camera of the
// latest video name; what was renamed is on the card when the move returns.
void moveLastFiles(int srcDb, int dstDb, int camNum) {
    if (entry(srcDb).formatFree || entry(dstDb).formatFree) {
        std::puts("DCF move file NOT support format free now");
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
