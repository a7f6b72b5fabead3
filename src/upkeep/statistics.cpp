// Getters of the category table and the diagnostic dump of the card's space and the catalogue.
// Everything here reads; counters are reported as they stand, never recounted, except the slot
// count, which is the length of the slot list.
#include <sys/statfs.h>

#include <cstdint>
#include <cstdio>

#include "DCF.h"
#include "catalogue/layout.hpp"
#include "catalogue/list.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// The format-free getters serve format-free categories only; asking another is a fault of the
// application's flow, which is reported.
bool servesFormatFree(int db) {
    if (entry(db).formatFree) return true;
    std::puts("DCF error : check app flow");
    return false;
}

// Prints one camera of the dump; false when its list is empty, which ends the dump.
bool dumpCamera(int db, int cam) {
    const DCF_DbInfo &e = entry(db);
    bool withSub = e.subFileEnable[cam] != 0;
    std::printf("CAM[%d]: %s\n", cam, withSub ? "Enable Sub File." : "");
    std::printf("file cnt[%d]\n", e.fileCount[cam]);
    std::printf("file total size[%llu]\n", static_cast<unsigned long long>(e.usedSize[cam]));
    const DCF_FileQueue &list = fileList(db, cam);
    if (isEmpty(list)) {
        reportEmptyList();
        return false;
    }
    for (const DCF_FileInfo *r = firstOf(list); r != nullptr; r = nextOf(r)) {
        std::printf("\t%40s\t\t%llu\n", r->path, static_cast<unsigned long long>(sizeOf(*r)));
        if (withSub && r->subPath[0] != '\0') {
            std::printf("\t\t%40s\t%llu\n", r->subPath,
                        static_cast<unsigned long long>(subSizeOf(*r)));
        }
    }
    return true;
}

// The card's total and available space, then every category and camera up to the first empty
// list.
void dump() {
    struct statfs st;
    if (sys.statfs(kRoot, &st) != 0) {
        std::perror("statfs3 fail");
        return;
    }
    uint64_t blockSize = static_cast<uint64_t>(st.f_bsize);
    uint64_t total = static_cast<uint64_t>(st.f_blocks) * blockSize / kMiB;
    uint64_t available = static_cast<uint64_t>(st.f_bavail) * blockSize / kMiB;
    std::printf("Total Size %lluMB\nAvailable Size %lluMB\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(available));
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        std::printf("========= DB[%s] =========\n", entry(db).folderName);
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            if (!dumpCamera(db, cam)) return;
        }
        std::puts("\n");
    }
}

}  // namespace
}  // namespace dcf

// The subFileEnable byte of (db, cam); 0 for ids out of range.
extern "C" DCF_API int DCF_IsSubFileEnable(int db, int cam) noexcept {
    if (!dcf::validPair(db, cam)) return 0;
    return dcf::entry(db).subFileEnable[cam];
}

// The folder name of category db as the table holds it; null for ids out of range.
extern "C" DCF_API const char *DCF_GetDBFolderName(int db) noexcept {
    if (!dcf::validDb(db)) return nullptr;
    return dcf::entry(db).folderName;
}

// The fixed share in percent of category db (the table's defaults, whatever the table holds
// now), 0 for any other id.
extern "C" DCF_API int64_t DCF_GetDBProportionByDB(int db) noexcept {
    return dcf::validDb(db) ? dcf::kDefaultProportion[db] : 0;
}

// Bytes used by both cameras of category db; 0 for ids out of range.
extern "C" DCF_API uint64_t DCF_GetUsedSizeByDB(int db) noexcept {
    if (!dcf::validDb(db)) return 0;
    const DCF_DbInfo &e = dcf::entry(db);
    return e.usedSize[0] + e.usedSize[1];
}

// Bytes used by every category, Share included.
extern "C" DCF_API uint64_t DCF_GetUsedSize(void) noexcept {
    uint64_t total = 0;
    for (int db = 0; db < DCF_DB_NUM; ++db) total += DCF_GetUsedSizeByDB(db);
    return total;
}

// The file count of (db, cam); 0 for ids out of range.
extern "C" DCF_API int DCF_GetDBFileCnt(int db, int cam) noexcept {
    if (!dcf::validPair(db, cam)) return 0;
    return dcf::entry(db).fileCount[cam];
}

// The file count of both cameras of category db; 0 for ids out of range.
extern "C" DCF_API int DCF_GetDBFileCntByDB(int db) noexcept {
    if (!dcf::validDb(db)) return 0;
    const DCF_DbInfo &e = dcf::entry(db);
    return e.fileCount[0] + e.fileCount[1];
}

// The formatFree byte of category db; 0 for ids out of range.
extern "C" DCF_API int DCF_IsDBFormatFree(int db) noexcept {
    if (!dcf::validDb(db)) return 0;
    return dcf::entry(db).formatFree;
}

// 1 when the slot list of format-free (db, cam) is empty, else 0; 0 with a message for a
// category that is not format-free.
extern "C" DCF_API int DCF_IsDBFormatFreeEmpty(int db, int cam) noexcept {
    if (!dcf::validPair(db, cam) || !dcf::servesFormatFree(db)) return 0;
    return dcf::isEmpty(dcf::slotList(db, cam)) ? 1 : 0;
}

// The number of slot records of format-free (db, cam); 0 with a message for a category that is
// not format-free.
extern "C" DCF_API int DCF_GetDBFormatFreeReservedCnt(int db, int cam) noexcept {
    if (!dcf::validPair(db, cam) || !dcf::servesFormatFree(db)) return 0;
    return dcf::lengthOf(dcf::slotList(db, cam));
}

// The configured slot size of (db, cam); 0 for ids out of range.
extern "C" DCF_API uint64_t DCF_GetDBFormatFreeSize(int db, int cam) noexcept {
    if (!dcf::validPair(db, cam)) return 0;
    return dcf::entry(db).freeFileSize[cam];
}

// Prints the card's space and the whole catalogue up to the first empty list.
extern "C" DCF_API void DCF_DumpInfo(void) noexcept {
    dcf::dump();
}
