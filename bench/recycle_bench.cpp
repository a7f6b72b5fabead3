// Scenario 6: recycling in a format-free category, per deletion from the head of camera 0's list
// (DCF_DeleteFileFromHeadByIdx), against slot pools of growing size. Two cards:
// - a fresh pool: slot files .FREE0 .. .FREE(n-1), so the counted name .FREEn is free;
// - a reused card: the slot numbers run against the count, .FREE0 .. .FREE(kDepth-1) and
//   .FREE(kDepth+k) .. .FREE(n+k-1), so every counted name is taken and each deletion searches
//   for the lowest free number, which lies kDepth numbers or more up.
// Floor, with every path prepared beforehand: per deletion the rename (never replacing) of the
// recording to the slot name the library picks, and the existence test of its GPS track file; on
// the reused card before these the calls the naming rule needs to learn the name: the rename to
// the counted name, which fails, and the test that the lowest unlisted number is free. Each run
// builds its card afresh and mounts it, untimed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DCF.h"
#include "card.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

constexpr long kDeletions = 100;    // per run, all from camera 0
constexpr long kDepth = 100;        // lowest free slot number on the reused card
constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE

std::string slotPath(const char *root, long n) {
    return std::string(root) + "/Normal/A/.FREE" + std::to_string(n);
}

// The slot number the k-th deletion gets: the count on a fresh pool, the k-th gap on a reused
// card.
long slotNumber(long pool, bool reused, long k) {
    return reused ? kDepth + k : pool + k;
}

// A card at root with `pool` slot files per camera and kDeletions recordings, the slot numbers
// moved up for a reused card.
void buildRecyclingCard(const char *root, long pool, bool reused) {
    freshCard(root, 64 * kMiB);
    CardContent content;
    content.recordings = kDeletions;
    content.slots = pool;
    content.slotBytes = 0;
    content.onlyNormal = true;
    buildCard(root, content);
    if (!reused) return;
    for (long k = 0; k < kDeletions; ++k) {
        std::string from = slotPath(root, slotNumber(pool, true, k));
        std::string to = slotPath(root, pool + k);
        if (rename(from.c_str(), to.c_str()) != 0) fail("recycle: cannot lay out the slots");
    }
}

double floorRun(long pool, bool reused) {
    buildRecyclingCard(kFloorRoot, pool, reused);
    std::vector<std::string> recordings, counted, slots, tracks;
    for (long k = 0; k < kDeletions; ++k) {
        std::string name = recordingName(DCF_DB_NORMAL, k);
        recordings.push_back(std::string(kFloorRoot) + "/Normal/A/" + name);
        counted.push_back(slotPath(kFloorRoot, pool + k));
        slots.push_back(slotPath(kFloorRoot, slotNumber(pool, reused, k)));
        tracks.push_back(std::string(kFloorRoot) + "/GPSdata/" + name.substr(0, name.size() - 3) +
                         "TXT");
    }
    long failures = 0;
    struct stat st {};
    double t0 = now();
    for (long k = 0; k < kDeletions; ++k) {
        const std::size_t i = static_cast<std::size_t>(k);
        if (reused) {
            failures += syscall(SYS_renameat2, AT_FDCWD, recordings[i].c_str(), AT_FDCWD,
                                counted[i].c_str(), kNoReplace) == 0;
            failures += lstat(slots[i].c_str(), &st) == 0;
        }
        failures += syscall(SYS_renameat2, AT_FDCWD, recordings[i].c_str(), AT_FDCWD,
                            slots[i].c_str(), kNoReplace) != 0;
        access(tracks[i].c_str(), F_OK);
    }
    double t = now() - t0;
    if (failures != 0) fail("recycle floor: %ld calls went otherwise", failures);
    return t;
}

double libraryRun(long pool, bool reused) {
    buildRecyclingCard(kCardRoot, pool, reused);
    if (DCF_Mount(DCF_CAM_NUM) != 0) fail("recycle: mount failed");
    long failures = 0;
    double t0 = now();
    for (long k = 0; k < kDeletions; ++k)
        failures += DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, 0, 0) != 0;
    double t = now() - t0;
    const DCF_FreeFile *newest = TAILQ_LAST(&g_QueueFormatFreeHead[0], DCF_FreeQueue);
    if (failures != 0 || newest == nullptr ||
        newest->path != slotPath(kCardRoot, slotNumber(pool, reused, kDeletions - 1))) {
        fail("recycle: %ld failed deletions, or not the slot names the floor uses", failures);
    }
    DCF_UnMount();
    return t;
}

}  // namespace

void recycleScenarios(const Options &options, Report &report) {
    configureCategories(false, true);
    for (bool reused : {false, true}) {
        for (long pool : options.slotPools) {
            const char *variant = reused ? "reused card" : "fresh pool";
            progress("recycle: %s, %ld slot files", variant, pool);
            Run lib = [&] { return libraryRun(pool, reused); };
            Run floor = [&] { return floorRun(pool, reused); };
            Timing t = compare(options.reps(pool), lib, floor);
            report.add({Kind::Cycle, "recycle", variant, pool, static_cast<double>(kDeletions),
                        "deletion", t});
        }
    }
    restoreTable();
}

}  // namespace bench
