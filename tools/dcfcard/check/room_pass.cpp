// The pass over the room for the next clip and the slot pools.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "card.hpp"
#include "card_names.hpp"
#include "checker.hpp"
#include "findings.hpp"
#include "layout.hpp"
#include "mp4_boxes.hpp"
#include "output.hpp"
#include "units.hpp"

namespace dcfcard::checking {

// The next clip needs room: a slot file in a format-free category, free space elsewhere.
// Loop recording makes room by deleting unprotected clips of Normal and Parking, as the
// recorder does, so a card is short of room only
// when those cannot make up the difference. The next clip is taken as large as the largest
// pair in Normal; where Normal holds none (a card full of events), as the largest pair of
// any category that keeps no slot files.
void Checker::checkRoom() {
    uint64_t largestPair = 0, largestElsewhere = 0;
    uint64_t deletable = 0;
    for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
        uint64_t largest = 0, elsewhere = 0;
        for (const CameraList &list : lists_) {
            if (list.formatFree) {
                bool recyclable = std::any_of(list.recordings.begin(), list.recordings.end(),
                                              [](const Recording &r) { return !r.isProtected(); });
                if (list.cam == cam && list.slots.empty() && !recyclable) {
                    std::string folder = cardPath(cameraFolder(list.db, list.cam));
                    add(Kind::NoRoom, folder,
                        listName(list.db, list.cam) +
                            " has no slot file left and no unprotected clip to turn into one: "
                            "its next clip cannot be made");
                }
                continue;
            }
            if (list.cam != cam) continue;
            for (const Recording &r : list.recordings) {
                uint64_t bytes = uint64_t{r.size} + r.subSize;
                elsewhere = std::max(elsewhere, bytes);
                if (list.db == DCF_DB_NORMAL) largest = std::max(largest, bytes);
                bool looped = list.db == DCF_DB_NORMAL || list.db == DCF_DB_PARKING;
                if (looped && !r.isProtected()) deletable += bytes;
            }
        }
        largestPair += largest;
        largestElsewhere += elsewhere;
    }
    bool normalEmpty = largestPair == 0;
    uint64_t needed = normalEmpty ? largestElsewhere : largestPair;
    if (needed == 0) return;
    uint64_t available = cardSpace().available;
    if (available + deletable >= needed) return;
    std::string normal = g_sDB[DCF_DB_NORMAL].folderName;
    add(Kind::NoRoom, DCF_ROOT,
        "the card has " + humanBytes(available) + " free and " + humanBytes(deletable) +
            " in clips that loop recording may delete, less than " +
            (normalEmpty ? "a pair of clips as large as the largest on the card takes (" +
                               humanBytes(needed) + "; " + normal + " holds none)"
                         : "the largest pair of clips in " + normal + " takes (" +
                               humanBytes(needed) + ")"));
}

// The format makes slot files in pairs, one for each camera, and every recording of a
// format-free category holds one of them: both cameras hold as many slot files and
// recordings together, unless a slot file was lost.
void Checker::checkSlotPools() {
    if (cameras_ < DCF_CAM_NUM) return;
    for (int db : kCardCategories) {
        const CameraList *pool[DCF_CAM_NUM] = {};
        for (const CameraList &list : lists_) {
            if (list.db == db && list.formatFree) pool[list.cam] = &list;
        }
        if (pool[0] == nullptr || pool[1] == nullptr) continue;
        std::size_t held[DCF_CAM_NUM];
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam)
            held[cam] = pool[cam]->slots.size() + pool[cam]->recordings.size();
        if (pool[0]->slotSize > 0 && pool[1]->slotSize > 0) {  // else the card hides it
            notePoolBelowTheFormats(db, std::max(held[0], held[1]),
                                    pool[0]->slotSize + pool[1]->slotSize);
        }
        if (held[0] == held[1]) continue;
        int shortCam = held[0] < held[1] ? 0 : 1;
        std::size_t missing = held[1 - shortCam] - held[shortCam];
        const CameraList &list = *pool[shortCam];
        add(Kind::SlotShortfall, cardPath(cameraFolder(db, shortCam)),
            listName(db, shortCam) + ": " + std::to_string(list.slots.size()) + " slot files and " +
                std::to_string(list.recordings.size()) + " recordings, " + std::to_string(missing) +
                " fewer than " + listName(db, 1 - shortCam) +
                " holds (the format makes slot files in pairs)",
            slotShortfallRemedy(missing, list.slotSize));
    }
}

// Both cameras' pools below the pairs that a format of the whole card makes for the
// category's share, by the format's rule (the most k with k pairs and 1 MiB within the
// share). A card formatted for a smaller capacity holds fewer, so it is a note, not a finding.
void Checker::notePoolBelowTheFormats(int db, std::size_t pairs, uint64_t pairSize) {
    const uint64_t kSpare = 1024 * 1024;
    uint64_t total = cardSpace().total;
    int proportion = g_sDB[db].proportion;
    if (proportion <= 0) return;
    uint64_t share = categoryShare(total, proportion);
    uint64_t formatted = share < kSpare ? 0 : (share - kSpare) / pairSize;
    if (pairs >= formatted) return;
    note(Kind::SlotShortfall, cardPath(categoryFolder(db)),
         categoryFolder(db) + ": " + std::to_string(pairs) +
             " slot pairs (slot files and recordings), fewer than the " +
             std::to_string(formatted) + " that a format of the card's " + humanBytes(total) +
             " makes for its " + std::to_string(proportion) +
             " % (formatted for a smaller capacity, or slot files lost)");
}

// With fewer cameras than the card holds folders for, the others are not looked at.
void Checker::noteCamerasLeftOut() {
    for (int cam = cameras_; cam < DCF_CAM_NUM; ++cam) {
        std::string folders;
        for (int db : kCardCategories) {
            struct stat st {};
            if (stat(cardPath(cameraFolder(db, cam)).c_str(), &st) == 0)
                folders += (folders.empty() ? "" : ", ") + cameraFolder(db, cam);
        }
        if (folders.empty()) continue;
        note(Kind::NotChecked, DCF_ROOT,
             std::string("camera ") + g_sDB[DCF_DB_NORMAL].camName[cam] +
                 " was not looked at (--cameras " + std::to_string(cameras_) +
                 "), though the card has its folders: " + folders);
    }
}

}  // namespace dcfcard::checking
