/*
 * Holds the catalogue's process-wide state: the category table and list heads, which C callers can
 * reach too, and the mount's findings, reachable only through the setters and getters below.
 * Nothing here takes the mutex itself, and ids index the arrays unchecked, so callers test them
 * first, for instance with validPair.
 */
#include "catalogue/table.hpp"

#include <pthread.h>

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// An entry as at load: its names and slot sizes, the default share, every flag and counter 0.
constexpr DCF_DbInfo category(int db, const char *folder, const char *prefix, uint64_t slot0,
                              uint64_t slot1) {
    DCF_DbInfo e{};
    e.folderName = folder;
    e.prefix = prefix;
    e.camName[0] = "A";
    e.camName[1] = "B";
    e.freeFileSize[0] = slot0;
    e.freeFileSize[1] = slot1;
    e.proportion = dcf::kDefaultProportion[db];
    return e;
}

}  // namespace

extern "C" {

// An entry's position decides which category it serves, while the id passed to category() only
// picks the share, so both must follow the DCF_DB_ order. Normal, for example, gets 70 percent and
// Share 0.
constinit DCF_API DCF_DbInfo g_sDB[DCF_DB_NUM] = {
    category(DCF_DB_NORMAL, "Normal", "REC", 100 * kMiB, 80 * kMiB),
    category(DCF_DB_EVENT, "Event", "SOS", 100 * kMiB, 80 * kMiB),
    category(DCF_DB_PHOTO, "Photo", "IMG", 4 * kMiB, 4 * kMiB),
    category(DCF_DB_SHARE, "Share", "SUB", 20 * kMiB, 20 * kMiB),
    category(DCF_DB_PARKING, "Parking", "PAR", 100 * kMiB, 80 * kMiB),
};

// Zero-filled at load: a head that no mount has initialised reads as an empty list.
DCF_API DCF_FileQueue g_QueueHead[DCF_DB_NUM * DCF_CAM_NUM];
DCF_API DCF_FreeQueue g_QueueFormatFreeHead[DCF_DB_NUM * DCF_CAM_NUM];

// Ready without an init call. It is not recursive: a thread that calls DCF_Lock twice without
// DCF_UnLock between blocks itself.
DCF_API pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;

DCF_API int DCF_Lock(void) noexcept {
    return pthread_mutex_lock(&mtx);
}
DCF_API int DCF_UnLock(void) noexcept {
    return pthread_mutex_unlock(&mtx);
}

}  // extern "C"

namespace dcf {
namespace {

// Static storage starts as false, so until a setter runs no folder counts as found on the card.
bool g_cameraFolderOnCard[DCF_DB_NUM][DCF_CAM_NUM];
bool g_gpsFolderOnCard;
CardFileSystem g_cardFileSystem = CardFileSystem::Unknown;
bool g_cameraListComplete[DCF_DB_NUM][DCF_CAM_NUM];

}  // namespace

void setCameraFolderOnCard(int db, int cam, bool onCard) {
    g_cameraFolderOnCard[db][cam] = onCard;
}
bool cameraFolderOnCard(int db, int cam) {
    return g_cameraFolderOnCard[db][cam];
}
void setGpsFolderOnCard(bool onCard) {
    g_gpsFolderOnCard = onCard;
}
bool gpsFolderOnCard() {
    return g_gpsFolderOnCard;
}
void setCardFileSystem(CardFileSystem kind) {
    g_cardFileSystem = kind;
}
CardFileSystem cardFileSystem() {
    return g_cardFileSystem;
}
void setCameraListComplete(int db, int cam, bool complete) {
    g_cameraListComplete[db][cam] = complete;
}
bool cameraListComplete(int db, int cam) {
    return g_cameraListComplete[db][cam];
}

// Leaves both lists, the slot sizes and the share untouched; fileCount matches the list again only
// once that is emptied or recounted.
void zeroCounters(int db, int cam) {
    DCF_DbInfo &e = entry(db);
    e.nextIndex[cam] = 0;
    e.fileCount[cam] = 0;
    e.usedSize[cam] = 0;
    e.freeFileCount[cam] = 0;
}

}  // namespace dcf
