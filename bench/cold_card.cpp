// dcf_cold_card: a cold DCF_Mount(2) of a whole FAT32 or exFAT card against the floor of reading
// every folder of the card once, in the test machine of bench/cold-card. The card is a block
// device that holds a card made by tests/powercut/card-image --whole-card N: every category's
// camera folders with N recordings each, sub folders in Normal and Event, and the GPS folder.
//
// Before each measured run the card is unmounted, mounted again and the machine's caches dropped:
// what a mount at boot meets. The floor is one readdir of each camera folder, sub folder and of
// the GPS folder, one after the other; the mount and the floor are the median of three cold runs.
// With --status the mount is measured once more with every device read failing, so that each
// file keeps its status call, and the two catalogues are compared field by field.
//
// Prints one row of the table of bench/README.md; exit status 1 when the mount fails, the
// catalogues differ, the catalogue is not the card's, or the ratio exceeds --limit.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DCF.h"
#include "platform/sys.hpp"
#include "private_mount.hpp"

namespace {

constexpr int kMounted[] = {DCF_DB_NORMAL, DCF_DB_EVENT, DCF_DB_PHOTO, DCF_DB_PARKING};

struct Options {
    std::string device;
    std::string fsType;  // "vfat" or "exfat"
    std::string label;   // the card's row name
    long perFolder = 0;
    bool status = false;
    double limit = 0;  // 0: none
};

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "dcf_cold_card: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

double secondsNow() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Mounts the card afresh with nothing of it in memory.
void coldCard(const Options &o) {
    ::umount2(DCF_ROOT, 0);
    if (::mount(o.device.c_str(), DCF_ROOT, o.fsType.c_str(), 0, nullptr) != 0) {
        fail("mount " + o.device);
    }
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// Every folder that the mount reads: each camera folder, each sub folder, the GPS folder.
std::vector<std::string> cardFolders() {
    std::vector<std::string> folders;
    for (int db : kMounted) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            std::string folder = std::string(DCF_ROOT) + "/" + g_sDB[db].folderName + "/";
            folders.push_back(folder + g_sDB[db].camName[cam]);
            if (g_sDB[db].subFileEnable[cam])
                folders.push_back(folder + ".s_" + g_sDB[db].camName[cam]);
        }
    }
    folders.push_back(std::string(DCF_ROOT) + "/GPSdata");
    return folders;
}

// Reads every folder once. Seconds.
double readAllFolders(const std::vector<std::string> &folders) {
    double t0 = secondsNow();
    long entries = 0;
    for (const std::string &folder : folders) {
        DIR *dir = ::opendir(folder.c_str());
        if (dir == nullptr) fail("opendir " + folder);
        while (::readdir(dir) != nullptr) ++entries;
        ::closedir(dir);
    }
    return entries > 0 ? secondsNow() - t0 : -1;
}

ssize_t failingDeviceRead(int, void *, std::size_t, off_t) {
    errno = EIO;
    return -1;
}

// The catalogue held now, field by field, one line a record or counter set.
struct Catalogue {
    std::vector<std::string> lines;
    long leastRecords = -1;  // the fewest records of any camera folder
    long records = 0;
    bool operator==(const Catalogue &other) const { return lines == other.lines; }
};

Catalogue catalogue() {
    Catalogue held;
    std::vector<std::string> &lines = held.lines;
    char line[2 * DCF_PATH_LEN + 160];
    for (int db : kMounted) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            const DCF_DbInfo &e = g_sDB[db];
            std::snprintf(line, sizeof line, "db %d cam %d next %d count %d used %llu slots %d", db,
                          cam, e.nextIndex[cam], e.fileCount[cam],
                          static_cast<unsigned long long>(e.usedSize[cam]), e.freeFileCount[cam]);
            lines.emplace_back(line);
            held.records += e.fileCount[cam];
            if (held.leastRecords < 0 || e.fileCount[cam] < held.leastRecords) {
                held.leastRecords = e.fileCount[cam];
            }
            const DCF_FileInfo *f;
            TAILQ_FOREACH(f, &g_QueueHead[db * DCF_CAM_NUM + cam], link) {
                std::snprintf(line, sizeof line, "%s %s %d %d %u %u %u %o", f->path, f->subPath,
                              f->index, f->cam, f->timeKey, f->size, f->subSize, f->mode);
                lines.emplace_back(line);
            }
        }
    }
    return held;
}

// A cold DCF_Mount(2); its catalogue goes to held. Seconds.
double timedMount(const Options &o, bool direct, Catalogue &held) {
    coldCard(o);
    auto savedRead = dcf::sys.pread;
    if (!direct) dcf::sys.pread = failingDeviceRead;
    double t0 = secondsNow();
    int ret = DCF_Mount(2);
    double t1 = secondsNow();
    dcf::sys.pread = savedRead;
    if (ret != 0) {
        std::fprintf(stderr, "dcf_cold_card: DCF_Mount(2) returned %d\n", ret);
        std::exit(1);
    }
    held = catalogue();
    DCF_UnMount();
    return t1 - t0;
}

double medianOfThree(const std::function<double()> &run) {
    double t[3];
    for (double &v : t) v = run();
    std::sort(t, t + 3);
    return t[1];
}

Options parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "dcf_cold_card: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return std::string(argv[++i]);
        };
        if (a == "--device") {
            o.device = value();
        } else if (a == "--fs") {
            o.fsType = value();
        } else if (a == "--label") {
            o.label = value();
        } else if (a == "--per-folder") {
            o.perFolder = std::atol(value().c_str());
        } else if (a == "--limit") {
            o.limit = std::atof(value().c_str());
        } else if (a == "--status") {
            o.status = true;
        } else {
            std::fprintf(stderr, "dcf_cold_card: unknown argument %s\n", a.c_str());
            std::exit(2);
        }
    }
    if (o.device.empty() || o.fsType.empty() || o.perFolder <= 0) {
        std::fprintf(stderr,
                     "usage: dcf_cold_card --device DEV --fs vfat|exfat --per-folder N "
                     "[--label TEXT] [--status] [--limit RATIO]\n");
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    Options o = parse(argc, argv);
    // The card goes to /mnt/mmc of a namespace of this program's own.
    dcfsandbox::Outcome entered = dcfsandbox::enterPrivateMnt("dcf-cold-card", "1m");
    if (!entered.ok) {
        errno = entered.error;
        fail(entered.step);
    }
    if (::mkdir(DCF_ROOT, 0755) != 0) fail("mkdir " DCF_ROOT);
    FILE *null = std::fopen("/dev/null", "w");
    if (null == nullptr) fail("/dev/null");
    DCF_SetOutputStreams(null, null);
    for (int db : {DCF_DB_NORMAL, DCF_DB_EVENT}) {
        g_sDB[db].subFileEnable[0] = 1;
        g_sDB[db].subFileEnable[1] = 1;
    }

    const std::vector<std::string> folders = cardFolders();
    std::fprintf(stderr, "cold-card: reading the folders\n");
    double floor = medianOfThree([&] {
        coldCard(o);
        return readAllFolders(folders);
    });
    Catalogue direct;
    std::fprintf(stderr, "cold-card: mounting\n");
    double mount = medianOfThree([&] { return timedMount(o, true, direct); });
    double withStatus = -1;
    Catalogue looked;
    if (o.status) {
        std::fprintf(stderr, "cold-card: mounting with status calls\n");
        withStatus = timedMount(o, false, looked);
    }
    ::umount2(DCF_ROOT, 0);

    int status = 0;
    long folderCount = static_cast<long>(std::size(kMounted)) * DCF_CAM_NUM;
    if (direct.leastRecords != o.perFolder || direct.records != folderCount * o.perFolder) {
        std::fprintf(stderr,
                     "dcf_cold_card: %ld records, the fewest in one folder %ld, not %ld each\n",
                     direct.records, direct.leastRecords, o.perFolder);
        status = 1;
    }
    const char *same = "-";
    if (o.status) {
        same = looked == direct ? "same" : "DIFFERS";
        if (looked != direct) status = 1;
    }
    double ratio = mount / floor;
    char statusMount[32] = "-";
    if (withStatus >= 0)
        std::snprintf(statusMount, sizeof statusMount, "%.0f ms", withStatus * 1e3);
    const char *figure = "";
    if (o.limit > 0) {
        figure = ratio <= o.limit ? "ok" : "MISS";
        if (ratio > o.limit) status = 1;
    }
    std::printf("| %s | %ld | %ld | %.0f ms | %.0f ms | %.2f | %s | %s | %s |\n", o.label.c_str(),
                o.perFolder, direct.records, floor * 1e3, mount * 1e3, ratio, statusMount, same,
                figure);
    std::fflush(stdout);
    return status;
}
