// Scenario 1: the mount scan of Normal, Event, Photo and Parking, two cameras.
//
// Floor: what a scan cannot do without. One existence test of the GPS folder and of each
// category's marker, each camera folder read once with one fstatat per recording relative to
// the open folder, and, with sub files, the sub folder opened once and one fstatat per
// recording in it (a missing sub file is the same single look-up, failing). Slot files and the
// "*~*.MP4" leftovers are recognised by name during the same read, so a card without leftovers
// costs no call for them.
//
// Reference "floor + records": the floor plus what the exported record layout costs any
// implementation: one heap block of sizeof(DCF_FileInfo) per recording and one of
// sizeof(DCF_FreeFile) per slot file, its path written and the block linked into a list (the
// blocks are freed outside the timed part).
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#include "DCF.h"
#include "card.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

struct Folder {
    std::string camera;
    std::string sub;  // empty without sub files
};

struct Plan {
    std::string gps;
    std::vector<std::string> markers;
    std::vector<Folder> folders;
};

Plan floorPlan() {
    Plan plan;
    const std::string root = kCardRoot;
    plan.gps = root + "/GPSdata";
    for (int db : {DCF_DB_NORMAL, DCF_DB_EVENT, DCF_DB_PHOTO, DCF_DB_PARKING}) {
        const DCF_DbInfo &e = g_sDB[db];
        const std::string folder = root + "/" + e.folderName;
        plan.markers.push_back(folder + (e.formatFree ? "/.kaldo.formatfree" : "/.kaldo.format"));
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            plan.folders.push_back({folder + "/" + e.camName[cam],
                                    e.subFileEnable[cam] ? folder + "/.s_" + e.camName[cam] : ""});
        }
    }
    return plan;
}

// The blocks of the reference: the records of the recordings and of the slot files.
struct Records {
    DCF_FileQueue files;
    DCF_FreeQueue slots;
};

template <class Head>
void keep(Head &list, const std::string &folder, const char *name) {
    using Record = std::remove_pointer_t<decltype(list.tqh_first)>;
    auto *r = static_cast<Record *>(std::malloc(sizeof(Record)));
    if (r == nullptr) fail("out of memory");
    std::size_t n = std::strlen(name);
    std::memcpy(r->path, folder.data(), folder.size());
    r->path[folder.size()] = '/';
    std::memcpy(r->path + folder.size() + 1, name, n + 1);
    TAILQ_INSERT_TAIL(&list, r, link);
}

template <class Head>
void release(Head &list) {
    while (auto *r = TAILQ_FIRST(&list)) {
        TAILQ_REMOVE(&list, r, link);
        std::free(r);
    }
}

// Returns the recordings seen, for the check against the library. With records, each recording
// and each slot file also gets its block there.
long floorScan(const Plan &plan, Records *records) {
    struct stat st {};
    long seen = 0;
    if (access(plan.gps.c_str(), F_OK) != 0) fail("floor: no GPS folder");
    for (const std::string &marker : plan.markers) {
        if (access(marker.c_str(), F_OK) != 0) fail("floor: no marker %s", marker.c_str());
    }
    for (const Folder &f : plan.folders) {
        int subFd = -1;
        if (!f.sub.empty()) {
            subFd = open(f.sub.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (subFd < 0) fail("floor: no sub folder %s", f.sub.c_str());
        }
        DIR *dir = opendir(f.camera.c_str());
        if (dir == nullptr) fail("floor: cannot read %s", f.camera.c_str());
        int fd = dirfd(dir);
        while (const dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.') {  // ".", "..", slot files
                if (records != nullptr && std::strncmp(e->d_name, ".FREE", 5) == 0)
                    keep(records->slots, f.camera, e->d_name);
                continue;
            }
            if (fstatat(fd, e->d_name, &st, 0) != 0) fail("floor: stat %s", e->d_name);
            if (subFd >= 0) fstatat(subFd, e->d_name, &st, 0);
            if (records != nullptr) keep(records->files, f.camera, e->d_name);
            ++seen;
        }
        closedir(dir);
        if (subFd >= 0) close(subFd);
    }
    return seen;
}

// True when every file list runs in ascending sequence number, as the mount must leave it.
bool listsInOrder() {
    for (const DCF_FileQueue &list : g_QueueHead) {
        const DCF_FileInfo *prev = nullptr;
        for (const DCF_FileInfo *r = TAILQ_FIRST(&list); r != nullptr; r = TAILQ_NEXT(r, link)) {
            if (prev != nullptr && prev->index > r->index) return false;
            prev = r;
        }
    }
    return true;
}

// Gives the heap that the previous run left back to the system, so that every run faults in
// the pages of its own blocks, as a mount at a recorder's start does: otherwise a run reuses
// whatever pages the run before it, of either side, left mapped.
void startFromTrimmedHeap() {
    malloc_trim(0);
}

long catalogued() {
    long n = 0;
    for (int db = 0; db < DCF_DB_NUM; ++db) n += g_sDB[db].fileCount[0] + g_sDB[db].fileCount[1];
    return n;
}

struct Variant {
    const char *name;
    bool subFiles;
    bool formatFree;
};

}  // namespace

void mountScenarios(const Options &options, Report &report) {
    const Variant variants[] = {
        {"plain", false, false}, {"sub files", true, false}, {"format-free, slots", false, true}};
    for (const Variant &v : variants) {
        for (Order order : {Order::Ascending, Order::Descending, Order::Random}) {
            // Quick: every order of the plain card, one order of each other kind.
            if (options.quick && v.subFiles && order != Order::Ascending) continue;
            if (options.quick && v.formatFree && order != Order::Random) continue;
            for (long n : options.mountSizes) {
                configureCategories(v.subFiles, v.formatFree);
                CardContent content;
                content.recordings = n;
                content.order = order;
                content.subFiles = v.subFiles;
                content.slots = v.formatFree ? n / 10 : 0;
                progress("mount: %s, %s, %ld per folder", v.name, orderName(order), n);
                freshCard(kCardRoot, 64 * kMiB);
                buildCard(kCardRoot, content);
                const long expected = 8 * n;
                const Plan plan = floorPlan();
                Run lib = [&] {
                    startFromTrimmedHeap();
                    double t0 = now();
                    int rc = DCF_Mount(DCF_CAM_NUM);
                    double t1 = now();
                    if (rc != 0 || catalogued() != expected)
                        fail("DCF_Mount gave %d with %ld of %ld recordings", rc, catalogued(),
                             expected);
                    if (!listsInOrder()) fail("DCF_Mount left a list out of order");
                    DCF_UnMount();
                    return t1 - t0;
                };
                Run floor = [&] {
                    startFromTrimmedHeap();
                    double t0 = now();
                    long seen = floorScan(plan, nullptr);
                    double t1 = now();
                    if (seen != expected) fail("floor saw %ld of %ld", seen, expected);
                    return t1 - t0;
                };
                Run ref = [&] {
                    Records records;
                    TAILQ_INIT(&records.files);
                    TAILQ_INIT(&records.slots);
                    startFromTrimmedHeap();
                    double t0 = now();
                    long seen = floorScan(plan, &records);
                    double t1 = now();
                    release(records.files);
                    release(records.slots);
                    if (seen != expected) fail("floor saw %ld of %ld", seen, expected);
                    return t1 - t0;
                };
                Timing t = compare(options.reps(n), lib, floor, options.quick ? nullptr : &ref);
                std::string variant = std::string(orderName(order)) + ", " + v.name;
                report.add({Kind::Mount, "mount", variant, n, static_cast<double>(expected),
                            "recording", t});
            }
        }
    }
    restoreTable();
}

}  // namespace bench
