// The process-wide catalogue: the category table, the list heads and the id checks at the
// boundary.
#pragma once

#include <algorithm>
#include <cstdint>

#include "DCF.h"

namespace dcf {

inline constexpr int kPhoto = DCF_DB_PHOTO;
inline constexpr int kNormal = DCF_DB_NORMAL;

// The categories that are formatted and mounted, in their order: Normal, Event, Photo, Parking.
inline constexpr int kCardCategories[] = {DCF_DB_NORMAL, DCF_DB_EVENT, DCF_DB_PHOTO,
                                          DCF_DB_PARKING};

// The share of the card, in percent, that each category's slot pool gets by default.
inline constexpr int32_t kDefaultProportion[DCF_DB_NUM] = {70, 10, 1, 0, 19};

inline bool validDb(int db) {
    return db >= 0 && db < DCF_DB_NUM;
}
inline bool validCam(int cam) {
    return cam >= 0 && cam < DCF_CAM_NUM;
}
inline bool validPair(int db, int cam) {
    return validDb(db) && validCam(cam);
}

inline DCF_DbInfo &entry(int db) {
    return g_sDB[db];
}
inline DCF_FileQueue &fileList(int db, int cam) {
    return g_QueueHead[db * DCF_CAM_NUM + cam];
}
inline DCF_FreeQueue &slotList(int db, int cam) {
    return g_QueueFormatFreeHead[db * DCF_CAM_NUM + cam];
}

// Takes bytes off usedSize of (db, cam), never below 0: a size that was counted in another
// category (a sub file measured where the camera keeps none, then moved) must not wrap the
// counter to nearly 2^64, which would make the card look full for good.
inline void lowerUsedSize(int db, int cam, uint64_t bytes) {
    uint64_t &used = entry(db).usedSize[cam];
    used -= std::min(used, bytes);
}

// Sets nextIndex, fileCount, usedSize and freeFileCount of one camera to 0.
void zeroCounters(int db, int cam);

// Folders that the mount found to be folders of the card itself, no links off it, so that
// writing below them needs no further look while the catalogue is held. Cleared on release.
void setCameraFolderOnCard(int db, int cam, bool onCard);
bool cameraFolderOnCard(int db, int cam);
void setGpsFolderOnCard(bool onCard);
bool gpsFolderOnCard();

// What the mount found the card's file system to be, for the chain tests of its files: Unknown
// while no mount has looked (each test then asks the file's own), and again after a release.
enum class CardFileSystem : uint8_t { Unknown, FatOrExfat, Other };
void setCardFileSystem(CardFileSystem kind);
CardFileSystem cardFileSystem();

// Whether the list of (db, cam) holds every recording that the mount found in its folder: false
// once one was left out for lack of memory, and while no mount has read the folder.
void setCameraListComplete(int db, int cam, bool complete);
bool cameraListComplete(int db, int cam);

}  // namespace dcf
