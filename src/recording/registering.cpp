// Registering: finished recordings enter the catalogue, sub files get their names, and both get
// their allocated sizes once written.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "DCF.h"
#include "catalogue/layout.hpp"
#include "catalogue/list.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/name.hpp"
#include "catalogue/record.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

// The record nearest the tail for which match holds, or null.
template <class Match>
DCF_FileInfo *newestWhere(DCF_FileQueue &list, Match match) {
    for (DCF_FileInfo *r = lastOf(list); r != nullptr; r = prevOf<DCF_FileQueue>(r)) {
        if (match(*r)) return r;
    }
    return nullptr;
}

// True when path names a file directly in the camera folder of (db, cam), the folder as the
// layout writes it.
bool inCameraFolder(int db, int cam, const char *path) {
    char folder[DCF_PATH_LEN];
    if (!cameraFolderPath(folder, db, cam)) return false;
    std::size_t len = std::strlen(folder);
    return std::strncmp(path, folder, len) == 0 && path[len] == '/' &&
           std::strchr(path + len + 1, '/') == nullptr;
}

// Appends a record for path to list (db, cam) and advances nextIndex and fileCount by one. A
// path outside the camera folder of (db, cam) is refused with a line: as a record of that list
// it would be deleted, counted and moved as one of the camera's clips. A path that is not a card
// path, whose folders are links off the card, or whose file name does not follow the grammar, is
// left out: the record's path is later removed, renamed and changed in mode.
void addFile(int db, int cam, const char *path) {
    if (!inCameraFolder(db, cam, path)) {
        say("Can't Add File [%s] to DB [%d] Cam [%d]\n", path, db, cam);
        return;
    }
    SplitPath split;
    ParsedName parsed;
    if (!isCardPath(path) || !splitPath(path, split) || !parseName(split.file, parsed)) return;
    // The camera folder that the mount read is known to be on the card; before a mount it is
    // looked at.
    if (!cameraFolderOnCard(db, cam) && !foldersStayOnCard(path)) return;
    auto *record = newRecord<DCF_FileInfo>();
    if (record == nullptr) return;
    std::memcpy(record->path, path, std::strlen(path) + 1);
    record->cam = cam;
    record->index = parsed.index;
    record->timeKey = packTime(parsed);
    append(fileList(db, cam), record);
    DCF_DbInfo &e = entry(db);
    // A format-free recording is a slot file taken over, whose space usedSize already counts.
    blockOf(*record).countsAsSlot = e.formatFree != 0;
    e.nextIndex[cam] = numberAfter(e.nextIndex[cam]);
    ++e.fileCount[cam];
}

// Stores the sub path of the newest recording of the moment's second; see DCF_CreateSubFileName.
int createSubFileName(int db, int cam, char *name, std::time_t moment) {
    DCF_FileQueue &list = fileList(db, cam);
    if (isEmpty(list)) {
        reportEmptyList();
        return -1;
    }
    int result = -1;
    uint32_t key = 0;
    if (packLocalTime(moment, key)) {
        DCF_FileInfo *record =
            newestWhere(list, [&](const DCF_FileInfo &r) { return r.timeKey == key; });
        SplitPath split;
        char subPath[DCF_PATH_LEN];
        if (record != nullptr && splitPath(record->path, split) &&
            subFilePath(subPath, db, cam, split.file)) {
            std::size_t size = std::strlen(subPath) + 1;
            std::memcpy(record->subPath, subPath, size);
            std::memcpy(name, subPath, size);
            result = 0;
        }
    }
    if (entry(db).formatFree) {
        say("Not support now DB [%d] Cam [%d]\n", db, cam);
        return -2;
    }
    return result;
}

// Reads size and mode of the newest record with this path; see DCF_UpdateFileSizeByName.
void updateFileSize(int db, int cam, const char *path) {
    DCF_FileQueue &list = fileList(db, cam);
    if (isEmpty(list)) {
        reportEmptyList();
        return;
    }
    DCF_FileInfo *record =
        newestWhere(list, [&](const DCF_FileInfo &r) { return std::strcmp(r.path, path) == 0; });
    if (record == nullptr) return;
    struct stat st {};
    if (sys.stat(record->path, &st) != 0) {
        reportStatFailure(record->path);
        setSize(*record, 0);
        record->mode = 0;
        return;
    }
    setSize(*record, allocatedBytes(st));
    takeMode(*record, st.st_mode);
    // A format-free recording took over a slot file whose space is already counted.
    if (!entry(db).formatFree) entry(db).usedSize[cam] += sizeOf(*record);
}

// Reads the size of the newest record's sub file; see DCF_UpdateSubFileSizeByName.
void updateSubFileSize(int db, int cam, const char *subPath) {
    DCF_FileQueue &list = fileList(db, cam);
    if (isEmpty(list)) {
        reportEmptyList();
        return;
    }
    DCF_FileInfo *record = newestWhere(
        list, [&](const DCF_FileInfo &r) { return std::strcmp(r.subPath, subPath) == 0; });
    if (record == nullptr) return;
    struct stat st {};
    if (sys.stat(record->subPath, &st) != 0) {
        reportStatFailure(record->subPath);
        return;
    }
    setSubSize(*record, allocatedBytes(st));
    entry(db).usedSize[cam] += subSizeOf(*record);
}

}  // namespace
}  // namespace dcf

// Catalogues the recording at path at the tail of (db, cam) with size, subSize and mode 0;
// nextIndex and fileCount grow by one. Nothing changes for a bad id or a path that is not a
// recording path on the card.
extern "C" DCF_API void DCF_AddFile(int db, int cam, const char *path) noexcept {
    if (!dcf::validPair(db, cam) || path == nullptr) return;
    dcf::addFile(db, cam, path);
}

// Names the sub file of the newest recording of moment's second and stores it in the record:
// 0; -1 (buffer untouched) for an empty list, no such recording or a bad request; -2 in a
// format-free category, after storing the name when a recording matched.
extern "C" DCF_API int DCF_CreateSubFileName(int db, int cam, char *name, time_t moment) noexcept {
    if (!dcf::validPair(db, cam) || name == nullptr) return -1;
    return dcf::createSubFileName(db, cam, name, moment);
}

// Stores allocated size and mode of the newest record with this path, and outside format-free
// categories adds the size to usedSize; a file whose status cannot be read gets size and mode 0.
extern "C" DCF_API void DCF_UpdateFileSizeByName(int db, int cam, const char *path) noexcept {
    if (!dcf::validPair(db, cam) || path == nullptr) return;
    dcf::updateFileSize(db, cam, path);
}

// Stores the allocated size of the newest record's sub file and adds it to usedSize; a sub file
// whose status cannot be read leaves the record as it was. The empty path names no sub file.
extern "C" DCF_API void DCF_UpdateSubFileSizeByName(int db, int cam, const char *subPath) noexcept {
    if (!dcf::validPair(db, cam) || subPath == nullptr || subPath[0] == '\0') return;
    dcf::updateSubFileSize(db, cam, subPath);
}
