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
// A look at the card as well: DCF_MountReadOnly(2), cold, against the same floor, its catalogue
// compared with DCF_Mount's field by field; dcfcard check (in-process), cold, against one readdir
// of the folders it reads (the mount's, the card root and the category folders), its lines the
// same in each of three runs (and with --status with the folders read by status calls); and a
// hash of the card's image before and after dcfcard ls, dump and check, each on the card mounted
// afresh.
//
// With --boot the card is one of tests/powercut/card-image --size S --pairs N instead, and the
// program measures a recorder's boot on it against DCF_Mount(2) alone: the test of the flag that
// an unclean shutdown leaves in the boot sector, the file system's check (fsck.fat -a,
// fsck.exfat -a on the card's device) where the flag is set, the kernel's mount, DCF_Mount(2),
// and DCF_Repair(2) with DCF_Mount(2) again only where the mount refuses; once on the card marked
// dirty, once on the card marked clean. Each is the median of three cold runs, its time and the
// bytes that the card's device delivered (sectors read in /sys/block/DEV/stat).
//
// Prints one row of the tables of bench/README.md; exit status 1 when the mount fails, the
// catalogues differ, the catalogue is not the card's, the check cannot mend the card, dcfcard
// check finds anything or says different things, the look changes the card, or the ratio of the
// mount or of the look-only mount exceeds --limit.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "DCF.h"
#include "check.hpp"
#include "commands.hpp"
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
    bool boot = false;
    long records = 0;   // with --boot: the recordings of the card
    int checkRuns = 3;  // cold runs of dcfcard check, their median taken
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

// What one run cost: its time, and the bytes that the card's device delivered meanwhile.
struct Cost {
    double seconds = 0;
    double bytes = 0;
};

// The bytes read from the card's device since it was attached: its sectors read, of 512 bytes
// whatever the device's own sector.
double deviceBytesRead(const Options &o) {
    std::string name = o.device.substr(o.device.rfind('/') + 1);
    std::ifstream stat("/sys/block/" + name + "/stat");
    unsigned long long ios = 0, merges = 0, sectors = 0;
    if (!(stat >> ios >> merges >> sectors)) fail("/sys/block/" + name + "/stat");
    return static_cast<double>(sectors) * 512;
}

// Runs step and says what it cost.
Cost measured(const Options &o, const std::function<void()> &step) {
    double bytes = deviceBytesRead(o);
    double t0 = secondsNow();
    step();
    double t1 = secondsNow();
    return {t1 - t0, deviceBytesRead(o) - bytes};
}

// The median of each field of three runs.
Cost median(const std::vector<Cost> &runs) {
    auto middle = [&](double Cost::*field) {
        std::vector<double> v;
        for (const Cost &c : runs) v.push_back(c.*field);
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return {middle(&Cost::seconds), middle(&Cost::bytes)};
}

// Three runs of run, and the median of each field.
Cost medianOfThree(const std::function<Cost()> &run) {
    std::vector<Cost> runs;
    for (int i = 0; i < 3; ++i) runs.push_back(run());
    return median(runs);
}

// Writes back what is dirty, then drops every cached page, entry and inode: the next read goes to
// the card's device.
void dropCaches() {
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// The kernel's mount of the card at DCF_ROOT, read-write.
void mountCard(const Options &o) {
    if (::mount(o.device.c_str(), DCF_ROOT, o.fsType.c_str(), 0, nullptr) != 0) {
        fail("mount " + o.device);
    }
}

// Mounts the card afresh with nothing of it in memory.
void coldCard(const Options &o) {
    ::umount2(DCF_ROOT, 0);
    mountCard(o);
    dropCaches();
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

// Reads every folder once.
void readAllFolders(const std::vector<std::string> &folders) {
    for (const std::string &folder : folders) {
        DIR *dir = ::opendir(folder.c_str());
        if (dir == nullptr) fail("opendir " + folder);
        errno = 0;
        while (::readdir(dir) != nullptr) {
        }
        if (errno != 0) fail("readdir " + folder);
        ::closedir(dir);
    }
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

// A cold mountFn(2) (DCF_Mount, or DCF_MountReadOnly); its catalogue goes to held.
Cost timedMount(const Options &o, bool direct, Catalogue &held, int (*mountFn)(int) = DCF_Mount) {
    coldCard(o);
    auto savedRead = dcf::sys.pread;
    if (!direct) dcf::sys.pread = failingDeviceRead;
    int ret = 0;
    Cost cost = measured(o, [&] { ret = mountFn(2); });
    dcf::sys.pread = savedRead;
    if (ret != 0) {
        std::fprintf(stderr, "dcf_cold_card: %s(2) returned %d\n",
                     mountFn == DCF_Mount ? "DCF_Mount" : "DCF_MountReadOnly", ret);
        std::exit(1);
    }
    held = catalogue();
    DCF_UnMount();
    return cost;
}

// Where the card's boot sector keeps the flag of an unclean shutdown: FAT32's dirty bit in its
// state byte, exFAT's VolumeDirty in VolumeFlags (outside the boot region's checksum).
struct DirtyFlag {
    off_t offset;
    unsigned char bit;
};

DirtyFlag dirtyFlag(const Options &o) {
    return o.fsType == "exfat" ? DirtyFlag{106, 0x02} : DirtyFlag{65, 0x01};
}

// Sets or clears the flag on the unmounted card, as a cut while it was mounted or an unmount
// leaves it, and writes it through to the device.
void markCard(const Options &o, bool dirty) {
    DirtyFlag flag = dirtyFlag(o);
    int fd = ::open(o.device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("open " + o.device);
    unsigned char byte = 0;
    if (::pread(fd, &byte, 1, flag.offset) != 1) fail("read the flag of " + o.device);
    byte = dirty ? byte | flag.bit : byte & ~flag.bit;
    if (::pwrite(fd, &byte, 1, flag.offset) != 1 || ::fsync(fd) != 0) {
        fail("write the flag of " + o.device);
    }
    ::close(fd);
}

// The boot's flag test, before the card is mounted: whether the last shutdown was unclean.
bool cardIsDirty(const Options &o) {
    DirtyFlag flag = dirtyFlag(o);
    int fd = ::open(o.device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + o.device);
    unsigned char byte = 0;
    if (::pread(fd, &byte, 1, flag.offset) != 1) fail("read the flag of " + o.device);
    ::close(fd);
    return (byte & flag.bit) != 0;
}

// Runs the file system's check with -a on the unmounted card's device, its output discarded.
// Its exit status: 0 nothing to mend, 1 mended, above 1 not everything could be mended.
int checkCard(const Options &o) {
    const char *checker = o.fsType == "exfat" ? "fsck.exfat" : "fsck.fat";
    const char *argv[] = {checker, "-a", o.device.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int spawned =
        posix_spawnp(&pid, checker, &actions, nullptr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        errno = spawned;
        fail(std::string("run ") + checker);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) fail(std::string("wait for ") + checker);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One boot: what it cost, what the check cost within it and said, the catalogue it held.
struct Boot {
    Cost whole;
    Cost check;
    int checkStatus = -1;  // -1: the flag was clear and the check did not run
    bool repaired = false;
    Catalogue held;
};

// A recorder's boot of the card, cold and unmounted, its flag set where dirty: the check where
// the flag says so, the kernel's mount, DCF_Mount(2), and DCF_Repair(2) with DCF_Mount(2) again
// where the mount refuses the card.
Boot bootCard(const Options &o, bool dirty) {
    ::umount2(DCF_ROOT, 0);
    markCard(o, dirty);
    dropCaches();
    Boot boot;
    int ret = 0;
    boot.whole = measured(o, [&] {
        if (cardIsDirty(o)) {
            boot.check = measured(o, [&] { boot.checkStatus = checkCard(o); });
        }
        mountCard(o);
        ret = DCF_Mount(2);
        if (ret == -1) {
            boot.repaired = true;
            if (DCF_Repair(2) == 0) ret = DCF_Mount(2);
        }
    });
    if (ret != 0) {
        std::fprintf(stderr, "dcf_cold_card: the boot's DCF_Mount(2) returned %d\n", ret);
        std::exit(1);
    }
    boot.held = catalogue();
    DCF_UnMount();
    return boot;
}

// Three cold boots: the median of their costs and of their checks' costs, the worst status of
// the check, whether any boot repaired, the last catalogue.
Boot bootThreeTimes(const Options &o, bool dirty) {
    std::vector<Cost> wholes, checks;
    Boot last;
    int worst = -1;
    bool repaired = false;
    for (int i = 0; i < 3; ++i) {
        last = bootCard(o, dirty);
        wholes.push_back(last.whole);
        checks.push_back(last.check);
        worst = std::max(worst, last.checkStatus);
        repaired = repaired || last.repaired;
    }
    last.whole = median(wholes);
    last.check = median(checks);
    last.checkStatus = worst;
    last.repaired = repaired;
    return last;
}

std::string millis(const Cost &c) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f ms", c.seconds * 1e3);
    return text;
}

std::string megabytes(const Cost &c) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", c.bytes * 1e-6);
    return text;
}

// The boot's cost on the card against DCF_Mount(2) alone; prints its row. Exit status.
int bootCost(const Options &o) {
    Catalogue alone;
    std::fprintf(stderr, "cold-card: mounting\n");
    Cost mount = medianOfThree([&] { return timedMount(o, true, alone); });
    std::fprintf(stderr, "cold-card: booting the card marked dirty\n");
    Boot dirty = bootThreeTimes(o, true);
    std::fprintf(stderr, "cold-card: booting the card marked clean\n");
    Boot clean = bootThreeTimes(o, false);
    ::umount2(DCF_ROOT, 0);

    int status = 0;
    if (alone.records != o.records) {
        std::fprintf(stderr, "dcf_cold_card: %ld records, not %ld\n", alone.records, o.records);
        status = 1;
    }
    bool same = dirty.held == alone && clean.held == alone;
    if (!same) {
        std::fprintf(stderr, "dcf_cold_card: a boot's catalogue differs from the mount's\n");
        status = 1;
    }
    if (dirty.checkStatus < 0 || dirty.checkStatus > 1 || clean.checkStatus >= 0) {
        std::fprintf(stderr,
                     "dcf_cold_card: the check exited %d on the card marked dirty, %d on the "
                     "card marked clean (-1: not run)\n",
                     dirty.checkStatus, clean.checkStatus);
        status = 1;
    }
    char check[48];
    std::snprintf(check, sizeof check, "%d%s", dirty.checkStatus,
                  dirty.repaired || clean.repaired ? ", repaired" : "");
    std::printf("| %s | %ld | %s | %s | %s | %s | %.2f | %s | %s | %s | %s | %.2f | %s | %s |\n",
                o.label.c_str(), alone.records, millis(mount).c_str(), megabytes(mount).c_str(),
                millis(dirty.whole).c_str(), megabytes(dirty.whole).c_str(),
                dirty.whole.seconds / mount.seconds, millis(dirty.check).c_str(),
                megabytes(dirty.check).c_str(), millis(clean.whole).c_str(),
                megabytes(clean.whole).c_str(), clean.whole.seconds / mount.seconds, check,
                same ? "same" : "DIFFERS");
    std::fflush(stdout);
    return status;
}

// What dcfcard check said of the card, cold (with direct, the folders read from the device):
// its exit status and its lines.
struct Checked {
    Cost cost;
    int exit = -1;
    std::string said;
};

Checked timedCheck(const Options &o, bool direct) {
    coldCard(o);
    auto savedRead = dcf::sys.pread;
    if (!direct) dcf::sys.pread = failingDeviceRead;
    Checked checked;
    std::ostringstream out, err;
    checked.cost = measured(
        o, [&] { checked.exit = dcfcard::checkCommand(2, dcfcard::CheckOutput::Full, out, err); });
    dcf::sys.pread = savedRead;
    checked.said = out.str() + err.str();
    return checked;
}

// A hash of the card's image, the file behind its loop device, read with the card unmounted:
// the runs of data and their bytes (the image is sparse).
unsigned long long imageHash(const Options &o) {
    ::umount2(DCF_ROOT, 0);
    std::string name = o.device.substr(o.device.rfind('/') + 1);
    std::ifstream backing("/sys/block/" + name + "/loop/backing_file");
    std::string image;
    if (!std::getline(backing, image)) fail("the image behind " + o.device);
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + image);
    unsigned long long hash = 1469598103934665603ull;
    auto mix = [&](unsigned long long v) { hash = (hash ^ v) * 1099511628211ull; };
    std::vector<unsigned long long> chunk(1 << 16);
    for (off_t at = 0;;) {
        off_t start = ::lseek(fd, at, SEEK_DATA);
        if (start < 0) break;
        off_t end = ::lseek(fd, start, SEEK_HOLE);
        mix(static_cast<unsigned long long>(start));
        for (off_t p = start; p < end;) {
            std::size_t want =
                std::min<std::size_t>(chunk.size() * 8, static_cast<std::size_t>(end - p));
            ssize_t n = ::pread(fd, chunk.data(), want, p);
            if (n <= 0) fail("read " + image);
            std::memset(reinterpret_cast<char *>(chunk.data()) + n, 0, (8 - n % 8) % 8);
            for (ssize_t i = 0; i < (n + 7) / 8; ++i) mix(chunk[i]);
            p += n;
        }
        at = end;
    }
    ::close(fd);
    return hash;
}

// True when dcfcard ls, dump and check, each on the card mounted afresh, leave its image as it
// was.
bool lookingLeavesTheCard(const Options &o) {
    unsigned long long before = imageHash(o);
    std::ostringstream out, err;
    coldCard(o);
    dcfcard::listCard(2, false, out);
    coldCard(o);
    dcfcard::dumpCard(2, out);
    coldCard(o);
    dcfcard::checkCommand(2, dcfcard::CheckOutput::Full, out, err);
    return imageHash(o) == before;
}

// The cold mount of the whole card against reading its folders once; prints its row. Exit status.
int wholeCard(const Options &o) {
    const std::vector<std::string> folders = cardFolders();
    std::fprintf(stderr, "cold-card: reading the folders\n");
    double floor = medianOfThree([&] {
                       coldCard(o);
                       return measured(o, [&] { readAllFolders(folders); });
                   }).seconds;
    Catalogue direct;
    std::fprintf(stderr, "cold-card: mounting\n");
    double mount = medianOfThree([&] { return timedMount(o, true, direct); }).seconds;
    double withStatus = -1;
    Catalogue looked;
    if (o.status) {
        std::fprintf(stderr, "cold-card: mounting with status calls\n");
        withStatus = timedMount(o, false, looked).seconds;
    }
    // The look-only mount reads the same folders; dcfcard check reads also the card root and
    // the category folders.
    Catalogue lookOnly;
    std::fprintf(stderr, "cold-card: mounting to look\n");
    double lookMount =
        medianOfThree([&] { return timedMount(o, true, lookOnly, DCF_MountReadOnly); }).seconds;
    std::vector<std::string> checkFolders = folders;
    checkFolders.push_back(DCF_ROOT);
    for (int db : kMounted)
        checkFolders.push_back(std::string(DCF_ROOT) + "/" + g_sDB[db].folderName);
    std::fprintf(stderr, "cold-card: reading the folders that check reads\n");
    double checkFloor = medianOfThree([&] {
                            coldCard(o);
                            return measured(o, [&] { readAllFolders(checkFolders); });
                        }).seconds;
    // Without check runs (--check-runs 0) only the look-only mount is measured.
    std::vector<Checked> checks;
    for (int i = 0; i < o.checkRuns; ++i) {
        std::fprintf(stderr, "cold-card: checking\n");
        checks.push_back(timedCheck(o, true));
    }
    std::vector<Cost> checkCosts;
    for (const Checked &c : checks) checkCosts.push_back(c.cost);
    double check = checks.empty() ? 0 : median(checkCosts).seconds;
    bool sameFindings = std::all_of(checks.begin(), checks.end(), [&](const Checked &c) {
        return c.exit == checks[0].exit && c.said == checks[0].said;
    });
    bool unchanged = true;
    if (!checks.empty()) {
        if (o.status) {
            std::fprintf(stderr, "cold-card: checking with status calls\n");
            Checked byStatus = timedCheck(o, false);
            sameFindings =
                sameFindings && byStatus.exit == checks[0].exit && byStatus.said == checks[0].said;
        }
        std::fprintf(stderr,
                     "cold-card: ls, dump and check, the card's image hashed around them\n");
        unchanged = lookingLeavesTheCard(o);
    } else {
        checks.push_back(Checked{{}, 0, "(not run)\n"});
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
    const char *lookSame = lookOnly == direct ? "same" : "DIFFERS";
    if (lookOnly != direct || !sameFindings || !unchanged || checks[0].exit != 0) {
        std::fprintf(stderr,
                     "dcf_cold_card: look-only catalogue %s, check's findings %s (exit %d), card "
                     "%s after ls, dump and check; check said:\n%s",
                     lookSame, sameFindings ? "the same" : "DIFFER", checks[0].exit,
                     unchanged ? "unchanged" : "CHANGED", checks[0].said.c_str());
        status = 1;
    }
    double ratio = mount / floor;
    double lookRatio = lookMount / floor;
    double checkRatio = check / checkFloor;
    char statusMount[32] = "-";
    if (withStatus >= 0)
        std::snprintf(statusMount, sizeof statusMount, "%.0f ms", withStatus * 1e3);
    const char *figure = "";
    if (o.limit > 0) {
        // dcfcard check is not held to it: it opens every clip to read its boxes (see
        // bench/README.md), a look-up by name each, quadratic in the FAT32 driver.
        bool within = ratio <= o.limit && lookRatio <= o.limit;
        figure = within ? "ok" : "MISS";
        if (!within) status = 1;
    }
    std::printf(
        "| %s | %ld | %ld | %.0f ms | %.0f ms | %.2f | %s | %s | %.0f ms | %.2f | %s | "
        "%.0f ms | %.0f ms | %.2f | %s | %s | %s |\n",
        o.label.c_str(), o.perFolder, direct.records, floor * 1e3, mount * 1e3, ratio, statusMount,
        same, lookMount * 1e3, lookRatio, lookSame, checkFloor * 1e3, check * 1e3, checkRatio,
        sameFindings ? "same" : "DIFFER", unchanged ? "unchanged" : "CHANGED", figure);
    std::fflush(stdout);
    return status;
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
        } else if (a == "--boot") {
            o.boot = true;
        } else if (a == "--records") {
            o.records = std::atol(value().c_str());
        } else if (a == "--check-runs") {
            o.checkRuns = std::max(0, std::atoi(value().c_str()));
        } else {
            std::fprintf(stderr, "dcf_cold_card: unknown argument %s\n", a.c_str());
            std::exit(2);
        }
    }
    if (o.device.empty() || o.fsType.empty() || (o.boot ? o.records <= 0 : o.perFolder <= 0)) {
        std::fprintf(stderr,
                     "usage: dcf_cold_card --device DEV --fs vfat|exfat --per-folder N "
                     "[--label TEXT] [--status] [--limit RATIO] [--check-runs N]\n"
                     "       dcf_cold_card --device DEV --fs vfat|exfat --boot --records N "
                     "[--label TEXT]\n");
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

    return o.boot ? bootCost(o) : wholeCard(o);
}
