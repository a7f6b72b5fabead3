// Scenario 4: positional lookups and protection at the head, the middle and the tail of one
// long list (Normal, camera 0).
//
// The lists have no index by position, so every call walks from its end: the floor of a
// lookup or a test is that plain walk over the exported list; the floor of protect plus release
// is the same walk twice with, each time, one durable mode change of the file: an open that does
// not follow a link, its status, the change, its read-back, the card's syncfs, the file's fsync
// and the close.
#include <fcntl.h>
#include <sys/queue.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "DCF.h"
#include "card.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

volatile std::uintptr_t g_sink;

DCF_FileQueue *normalA() {
    return &g_QueueHead[DCF_DB_NORMAL * DCF_CAM_NUM + 0];
}

const DCF_FileInfo *walk(int pos, bool fromTail) {
    DCF_FileQueue *list = normalA();
    const DCF_FileInfo *e;
    if (fromTail) {
        for (e = TAILQ_LAST(list, DCF_FileQueue); e != nullptr && pos > 0; --pos)
            e = TAILQ_PREV(e, DCF_FileQueue, link);
    } else {
        for (e = TAILQ_FIRST(list); e != nullptr && pos > 0; --pos) e = TAILQ_NEXT(e, link);
    }
    return e;
}

// The change of one file's mode, made durable: the file opened as itself (no link followed), its
// status, the change, the status read back, the card's writeback and the file's sync.
int floorChangeMode(int pos, bool fromTail, bool protect) {
    const DCF_FileInfo *e = walk(pos, fromTail);
    if (e == nullptr) return -1;
    int fd = open(e->path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    bool done = fstat(fd, &st) == 0;
    mode_t mode = protect ? (st.st_mode & ~S_IWUSR) : (st.st_mode | S_IWUSR);
    done = done && fchmod(fd, mode & 07777) == 0 && fstat(fd, &st) == 0 && syncfs(fd) == 0 &&
           fsync(fd) == 0;
    close(fd);
    return done ? 0 : -1;
}

struct Place {
    const char *name;
    int pos;
    bool fromTail;
};

template <class Call>
double timed(long calls, Call call) {
    double t0 = now();
    for (long i = 0; i < calls; ++i) call();
    return now() - t0;
}

}  // namespace

void lookupScenarios(const Options &options, Report &report) {
    const long n = options.listSize;
    configureCategories(false, false);
    CardContent content;
    content.recordings = n;
    content.onlyNormal = true;
    progress("lookups and protection: %ld in the list", n);
    freshCard(kCardRoot, 64 * kMiB);
    buildCard(kCardRoot, content);
    if (DCF_Mount(DCF_CAM_NUM) != 0) fail("lookup: mount failed");
    const int last = static_cast<int>(n - 1);
    const Place places[] = {{"head (from head, 0)", 0, false},
                            {"middle (from head, n/2)", static_cast<int>(n / 2), false},
                            {"tail (from tail, 0)", 0, true},
                            {"tail (from head, n-1)", last, false},
                            {"head (from tail, n-1)", last, true}};
    const int reps = options.quick ? 5 : 7;
    for (const Place &p : places) {
        const long calls = p.pos < 100 ? 200000 : (options.quick ? 50 : 200);
        auto lookup = p.fromTail ? DCF_GetFileNameFromTailByIdx : DCF_GetFileNameFromHeadByIdx;
        Run lib = [&] {
            return timed(calls, [&] {
                g_sink = reinterpret_cast<std::uintptr_t>(lookup(DCF_DB_NORMAL, 0, p.pos));
            });
        };
        Run floor = [&] {
            return timed(calls, [&] {
                g_sink = reinterpret_cast<std::uintptr_t>(walk(p.pos, p.fromTail)->path);
            });
        };
        if (lookup(DCF_DB_NORMAL, 0, p.pos) != walk(p.pos, p.fromTail)->path)
            fail("lookup %s finds another record", p.name);
        report.add({Kind::Lookup, "file name lookup", p.name, n, static_cast<double>(calls), "call",
                    compare(reps, lib, floor)});

        auto test = p.fromTail ? DCF_IsProtectFileFromTailByIdx : DCF_IsProtectFileFromHeadByIdx;
        lib = [&] {
            return timed(calls, [&] {
                g_sink = static_cast<std::uintptr_t>(test(DCF_DB_NORMAL, 0, p.pos));
            });
        };
        floor = [&] {
            return timed(calls, [&] {
                g_sink =
                    static_cast<std::uintptr_t>((walk(p.pos, p.fromTail)->mode & S_IWUSR) == 0);
            });
        };
        report.add({Kind::Lookup, "protection test", p.name, n, static_cast<double>(calls), "call",
                    compare(reps, lib, floor)});
    }
    // Protect and release: each pair of calls changes the file twice and syncs it twice.
    for (const Place &p : places) {
        const long pairs = options.quick ? 10 : 40;
        auto protect = p.fromTail ? DCF_ProtectFileFromTailByIdx : DCF_ProtectFileFromHeadByIdx;
        auto release = p.fromTail ? DCF_UnProtectFileFromTailByIdx : DCF_UnProtectFileFromHeadByIdx;
        long failures = 0;
        Run lib = [&] {
            return timed(pairs, [&] {
                failures += protect(DCF_DB_NORMAL, 0, p.pos) != 0;
                failures += release(DCF_DB_NORMAL, 0, p.pos) != 0;
            });
        };
        Run floor = [&] {
            return timed(pairs, [&] {
                failures += floorChangeMode(p.pos, p.fromTail, true) != 0;
                failures += floorChangeMode(p.pos, p.fromTail, false) != 0;
            });
        };
        Timing t = compare(reps, lib, floor);
        if (failures != 0) fail("protection %s: %ld failed calls", p.name, failures);
        report.add(
            {Kind::Protect, "protect + release", p.name, n, static_cast<double>(pairs), "pair", t});
    }
    DCF_UnMount();
    restoreTable();
}

}  // namespace bench
