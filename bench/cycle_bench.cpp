// Scenario 2: the recording cycle of a full card, per pair of recordings (one per camera):
// name both cameras, register both, update both sizes, delete the oldest pair.
//
// The recorder's own writing of the files (outside format-free mode it creates them) is not
// timed, on either side. Floor, with every path prepared beforehand:
// - outside format-free mode: one stat per new file; per deleted file the existence test and
//   the unlink, and for camera 0 the existence test of its GPS track file;
// - format-free: per camera the rename of a slot file to the new name, one stat of it, and the
//   rename of the oldest recording back to a slot name; each rename never replaces a file.
// The library's output lines go to /dev/null.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#include <deque>
#include <string>

#include "DCF.h"
#include "card.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

constexpr long kSlots = 16;
constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE

int renameNoReplace(const char *from, const char *to) {
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, kNoReplace));
}

std::string cameraFolder(const char *root, int cam) {
    return std::string(root) + "/" + g_sDB[DCF_DB_NORMAL].folderName + "/" +
           g_sDB[DCF_DB_NORMAL].camName[cam];
}

std::string trackPath(const char *root, const std::string &name) {
    std::string txt = name.substr(0, name.size() - 3) + "TXT";
    return std::string(root) + "/GPSdata/" + txt;
}

// The floor's own copy of the card at kFloorRoot: the recordings of each camera, oldest first.
class FloorCard {
  public:
    FloorCard(long n, bool formatFree) : formatFree_(formatFree), next_(n) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            folder_[cam] = cameraFolder(kFloorRoot, cam);
            slot_[cam] = folder_[cam] + "/.FREE" + std::to_string(kSlots - 1);
            for (long seq = 0; seq < n; ++seq) names_[cam].push_back(recordingName(0, seq));
        }
    }

    // k cycles; returns the timed seconds.
    double run(long k) {
        struct Step {
            std::string fresh[DCF_CAM_NUM], oldest[DCF_CAM_NUM], track;
        };
        std::vector<Step> steps(static_cast<std::size_t>(k));
        for (Step &s : steps) {
            std::string name = recordingName(0, next_++);
            for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                s.fresh[cam] = folder_[cam] + "/" + name;
                s.oldest[cam] = folder_[cam] + "/" + names_[cam].front();
                names_[cam].pop_front();
                names_[cam].push_back(name);
            }
            s.track = trackPath(kFloorRoot, s.oldest[0].substr(s.oldest[0].rfind('/') + 1));
        }
        struct stat st {};
        long failures = 0;
        double total = 0;
        for (const Step &s : steps) {
            if (formatFree_) {
                double t0 = now();
                for (int cam = 0; cam < DCF_CAM_NUM; ++cam)
                    failures += renameNoReplace(slot_[cam].c_str(), s.fresh[cam].c_str()) != 0;
                for (int cam = 0; cam < DCF_CAM_NUM; ++cam)
                    failures += stat(s.fresh[cam].c_str(), &st) != 0;
                for (int cam = 0; cam < DCF_CAM_NUM; ++cam)
                    failures += renameNoReplace(s.oldest[cam].c_str(), slot_[cam].c_str()) != 0;
                total += now() - t0;
            } else {
                for (int cam = 0; cam < DCF_CAM_NUM; ++cam) makeFile(s.fresh[cam].c_str());
                double t0 = now();
                for (int cam = 0; cam < DCF_CAM_NUM; ++cam)
                    failures += stat(s.fresh[cam].c_str(), &st) != 0;
                for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                    failures += access(s.oldest[cam].c_str(), F_OK) != 0;
                    failures += unlink(s.oldest[cam].c_str()) != 0;
                    if (cam == 0) access(s.track.c_str(), F_OK);
                }
                total += now() - t0;
            }
        }
        if (failures != 0) fail("cycle floor: %ld failed calls", failures);
        return total;
    }

  private:
    bool formatFree_;
    long next_;
    std::string folder_[DCF_CAM_NUM];
    std::string slot_[DCF_CAM_NUM];
    std::deque<std::string> names_[DCF_CAM_NUM];
};

// k cycles through the library on the mounted card; returns the timed seconds.
double libraryCycles(long k, bool formatFree, std::time_t &moment) {
    char name[DCF_CAM_NUM][DCF_PATH_LEN];
    long failures = 0;
    double total = 0;
    for (long i = 0; i < k; ++i) {
        const std::time_t t = moment++;
        double t0 = now();
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam)
            failures += DCF_CreateFileName(DCF_DB_NORMAL, cam, name[cam], t, "mp4") != 0;
        double t1 = now();
        if (!formatFree) {
            for (int cam = 0; cam < DCF_CAM_NUM; ++cam) makeFile(name[cam]);
        }
        double t2 = now();
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) DCF_AddFile(DCF_DB_NORMAL, cam, name[cam]);
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam)
            DCF_UpdateFileSizeByName(DCF_DB_NORMAL, cam, name[cam]);
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam)
            failures += DCF_DeleteFileFromHeadByIdx(DCF_DB_NORMAL, cam, 0) != 0;
        double t3 = now();
        total += (t1 - t0) + (t3 - t2);
    }
    if (failures != 0) fail("cycle: %ld failed library calls", failures);
    return total;
}

}  // namespace

void cycleScenarios(const Options &options, Report &report) {
    const long cycles = options.quick ? 500 : 2000;
    for (bool formatFree : {false, true}) {
        for (long n : options.cycleSizes) {
            const char *variant = formatFree ? "format-free" : "plain";
            progress("cycle: %s, %ld in the list", variant, n);
            configureCategories(false, formatFree);
            for (int db = 0; db < DCF_DB_NUM; ++db)
                g_sDB[db].freeFileSize[0] = g_sDB[db].freeFileSize[1] = 4096;
            CardContent content;
            content.recordings = n;
            content.slots = formatFree ? kSlots : 0;
            content.slotBytes = 4096;
            content.onlyNormal = true;
            freshCard(kCardRoot, 64 * kMiB);
            freshCard(kFloorRoot, 64 * kMiB);
            buildCard(kCardRoot, content);
            buildCard(kFloorRoot, content);
            if (DCF_Mount(DCF_CAM_NUM) != 0) fail("cycle: mount failed");
            std::time_t moment = 1735689600;  // 2025-01-01: later than every name on the card
            FloorCard floorCard(n, formatFree);
            Run lib = [&] {
                double t = libraryCycles(cycles, formatFree, moment);
                const DCF_DbInfo &e = g_sDB[DCF_DB_NORMAL];
                for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                    const DCF_FileInfo *last = TAILQ_LAST(&g_QueueHead[cam], DCF_FileQueue);
                    if (e.fileCount[cam] != n || last == nullptr || last->mode == 0 ||
                        (formatFree && e.freeFileCount[cam] != kSlots))
                        fail("cycle: catalogue off after a batch (camera %d: %d files)", cam,
                             e.fileCount[cam]);
                }
                return t;
            };
            Run floor = [&] { return floorCard.run(cycles); };
            Timing t = compare(options.reps(n), lib, floor);
            DCF_UnMount();
            report.add({Kind::Cycle, "cycle", variant, n, static_cast<double>(cycles), "pair", t});
        }
    }
    restoreTable();
}

}  // namespace bench
