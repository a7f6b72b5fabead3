// Scenario 3: the format of a card whose four categories are format-free, about 2,000 slot pairs
// in all. Slot files are 4 KiB so that the tmpfs holds them; the cost is per file.
//
// Floor, with every path prepared beforehand: per category one mkdir, the marker's open and
// close, one mkdir per camera folder, then per slot file one open with creation, one
// reservation in keep-size mode and one close; last the mkdir of the GPS folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "DCF.h"
#include "card.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

constexpr long kSlotBytes = 4096;
constexpr long kPairsWanted = 2000;
constexpr int64_t kKeepFree = 1048576;

// Pairs the format makes for a card of totalSize bytes: per category the largest k with
// k * pairSize + 1 MiB <= totalSize * proportion / 100.
long pairsFor(int64_t totalSize, int db) {
    const int64_t budget = totalSize * g_sDB[db].proportion / 100;
    const int64_t pair = 2 * kSlotBytes;
    return budget < kKeepFree + pair ? 0 : static_cast<long>((budget - kKeepFree) / pair);
}

const int kCategories[] = {DCF_DB_NORMAL, DCF_DB_EVENT, DCF_DB_PHOTO, DCF_DB_PARKING};

}  // namespace

void formatScenario(const Options &options, Report &report) {
    configureCategories(false, true);
    for (int db : kCategories) g_sDB[db].freeFileSize[0] = g_sDB[db].freeFileSize[1] = kSlotBytes;
    int64_t totalSize = kPairsWanted * 2 * kSlotBytes;
    long pairs = 0;
    for (;; totalSize += 2 * kSlotBytes) {
        pairs = 0;
        for (int db : kCategories) pairs += pairsFor(totalSize, db);
        if (pairs >= kPairsWanted) break;
    }
    progress("format: %ld slot pairs", pairs);

    // The floor's calls, category by category as the format goes.
    struct Category {
        std::string folder, marker;
        std::string cams[DCF_CAM_NUM];
        std::vector<std::string> slots;
    };
    std::vector<Category> plan;
    const std::string root = kCardRoot;
    for (int db : kCategories) {
        const DCF_DbInfo &e = g_sDB[db];
        Category c;
        c.folder = root + "/" + e.folderName;
        c.marker = c.folder + "/.kaldo.formatfree";
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) c.cams[cam] = c.folder + "/" + e.camName[cam];
        for (long n = 0; n < pairsFor(totalSize, db); ++n) {
            for (int cam = 0; cam < DCF_CAM_NUM; ++cam)
                c.slots.push_back(c.cams[cam] + "/.FREE" + std::to_string(n));
        }
        plan.push_back(std::move(c));
    }
    const std::string gps = root + "/GPSdata";
    const std::size_t cardBytes = 64 * kMiB;

    Run lib = [&] {
        freshCard(kCardRoot, cardBytes);
        for (int db : kCategories) g_sDB[db].freeFileCount[0] = g_sDB[db].freeFileCount[1] = 0;
        double t0 = now();
        int rc = DCF_Format(totalSize, DCF_CAM_NUM);
        double t1 = now();
        long made = 0;
        for (int db : kCategories) made += g_sDB[db].freeFileCount[0] + g_sDB[db].freeFileCount[1];
        if (rc != 0 || made != 2 * pairs) fail("DCF_Format gave %d with %ld slot files", rc, made);
        return t1 - t0;
    };
    Run floor = [&] {
        freshCard(kCardRoot, cardBytes);
        long failures = 0;
        double t0 = now();
        for (const Category &c : plan) {
            failures += mkdir(c.folder.c_str(), 0700) != 0;
            int fd = open(c.marker.c_str(), O_WRONLY | O_CREAT, 0644);
            failures += fd < 0;
            close(fd);
            for (const std::string &cam : c.cams) failures += mkdir(cam.c_str(), 0700) != 0;
            for (const std::string &slot : c.slots) {
                fd = open(slot.c_str(), O_WRONLY | O_CREAT, 0644);
                failures += fd < 0;
                failures += fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kSlotBytes) != 0;
                close(fd);
            }
        }
        failures += mkdir(gps.c_str(), 0700) != 0;
        double t1 = now();
        if (failures != 0) fail("format floor: %ld failed calls", failures);
        return t1 - t0;
    };
    Timing t = compare(options.quick ? 5 : 11, lib, floor);
    report.add({Kind::Format, "format", "4 categories format-free, 4 KiB slots", pairs,
                static_cast<double>(2 * pairs), "slot file", t});
    restoreTable();
}

}  // namespace bench
