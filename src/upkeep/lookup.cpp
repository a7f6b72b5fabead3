// Lookups by position from either end of a list, and the other camera's recording of the same
// second. They read the catalogue only; every name returned points into a record.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "DCF.h"
#include "catalogue/list.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/name.hpp"
#include "catalogue/position.hpp"
#include "catalogue/table.hpp"

namespace dcf {
namespace {

// The path of the record at pos, or null.
char *fileNameAt(int db, int cam, int pos, bool fromTail) {
    DCF_FileInfo *record = recordAt(db, cam, pos, fromTail).record;
    return record != nullptr ? record->path : nullptr;
}

// The sub path of the record at pos when its sub file has been measured, or null.
char *subFileNameAt(int db, int cam, int pos, bool fromTail) {
    DCF_FileInfo *record = recordAt(db, cam, pos, fromTail).record;
    return record != nullptr && record->subSize != 0 ? record->subPath : nullptr;
}

// What a pair lookup reads from its path: the category, whether the path already lies in the
// asked camera's folder, and the time key of its name. False for a path off the path rule or in
// no known category.
struct PairQuery {
    int db;
    bool inAskedCamera;
    uint32_t key;
};

bool readPairPath(const char *path, int cam, PairQuery &query) {
    if (path == nullptr || !validCam(cam)) return false;
    SplitPath split;
    ParsedName name;
    if (!splitPath(path, split) || !parseName(split.file, name)) return false;
    query.db = findDb(split.category);
    if (query.db < 0) return false;
    query.inAskedCamera = std::strcmp(split.camera, entry(query.db).camName[cam]) == 0;
    query.key = packTime(name);
    return true;
}

// The first record from the head of list (db, cam) made in the second of key, or null; an empty
// list is reported.
DCF_FileInfo *firstOfSecond(int db, int cam, uint32_t key) {
    const DCF_FileQueue &list = fileList(db, cam);
    if (isEmpty(list)) {
        reportEmptyList();
        return nullptr;
    }
    for (DCF_FileInfo *r = firstOf(list); r != nullptr; r = nextOf(r)) {
        if (r->timeKey == key) return r;
    }
    return nullptr;
}

}  // namespace
}  // namespace dcf

// The path at idx from the newest end of list (db, cam), or null.
extern "C" DCF_API char *DCF_GetFileNameFromTailByIdx(int db, int cam, int idx) noexcept {
    if (!dcf::validPair(db, cam)) return nullptr;
    return dcf::fileNameAt(db, cam, idx, true);
}

// The path at idx from the oldest end of list (db, cam), or null.
extern "C" DCF_API char *DCF_GetFileNameFromHeadByIdx(int db, int cam, int idx) noexcept {
    if (!dcf::validPair(db, cam)) return nullptr;
    return dcf::fileNameAt(db, cam, idx, false);
}

// The measured sub path at idx from the newest end of list (db, cam), or null.
extern "C" DCF_API char *DCF_GetSubFileNameFromTailByIdx(int db, int cam, int idx) noexcept {
    if (!dcf::validPair(db, cam)) return nullptr;
    return dcf::subFileNameAt(db, cam, idx, true);
}

// The measured sub path at idx from the oldest end of list (db, cam), or null.
extern "C" DCF_API char *DCF_GetSubFileNameFromHeadByIdx(int db, int cam, int idx) noexcept {
    if (!dcf::validPair(db, cam)) return nullptr;
    return dcf::subFileNameAt(db, cam, idx, false);
}

// Camera cam's recording of the second named by path: the argument itself when it already lies
// in that camera's folder, else the first such record's path, or null.
extern "C" DCF_API char *DCF_GetPairFileName(const char *path, int cam) noexcept {
    dcf::PairQuery query;
    if (!dcf::readPairPath(path, cam, query)) return nullptr;
    // The caller's own string comes back unchanged; the library never writes through it.
    if (query.inAskedCamera) return const_cast<char *>(path);
    DCF_FileInfo *record = dcf::firstOfSecond(query.db, cam, query.key);
    return record != nullptr ? record->path : nullptr;
}

// The measured sub path of camera cam's first recording of the second named by path, or null.
extern "C" DCF_API char *DCF_GetPairSubFileName(const char *path, int cam) noexcept {
    dcf::PairQuery query;
    if (!dcf::readPairPath(path, cam, query)) return nullptr;
    DCF_FileInfo *record = dcf::firstOfSecond(query.db, cam, query.key);
    return record != nullptr && record->subSize != 0 ? record->subPath : nullptr;
}
