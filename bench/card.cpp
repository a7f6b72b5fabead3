/*
 * Builds tmpfs cards for the benchmarks and fills them with empty recordings, slot files and
 * markers. enterPrivateNamespace has to run first, because freshCard ends the process until it
 * has. A scenario then sets its flags in g_sDB, mounts an empty card with freshCard and populates
 * it with buildCard, which reads those flags. The listing order of tmpfs is measured once on entry
 * and kept in g_newestFirst, which tells buildCard whether to create files backwards.
 */
#include "card.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "DCF.h"
#include "private_mount.hpp"

namespace bench {
namespace {

bool g_entered = false;
// tmpfs lists a folder newest first; a card's FAT folder lists its entries in the order they were
// written. The cards are built so that the folder yields the order asked for.
bool g_newestFirst = false;

// The message takes its reason from errno, so call this before anything else can change errno.
[[noreturn]] void refuse(const char *what) {
    std::fprintf(stderr, "dcf_bench: %s: %s; refusing to run outside a private virtual card\n",
                 what, std::strerror(errno));
    std::exit(2);
}

void mustMkdir(const std::string &path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) refuse(path.c_str());
}

// Slot files and recordings both end up with size 0; a nonzero reserve also sets space aside.
// Without a reserve, mknodat fails on a name that already exists.
void fill(int dirFd, const std::string &name, long reserve) {
    if (reserve == 0) {
        if (mknodat(dirFd, name.c_str(), S_IFREG | 0644, 0) != 0) refuse(name.c_str());
        return;
    }
    int fd = openat(dirFd, name.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) refuse(name.c_str());
    // Keep-size mode allocates the blocks but leaves the file's length at 0.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, reserve) != 0) refuse("fallocate");
    close(fd);
}

std::vector<std::string> listed(const char *folder) {
    std::vector<std::string> names;
    DIR *dir = opendir(folder);
    if (dir == nullptr) refuse(folder);
    while (const dirent *e = readdir(dir)) {
        // Drops "." and ".." along with every other dot name; the rest stay in readdir order,
        // which the probe depends on.
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(dir);
    return names;
}

// Creates "first" and then "second"; if "second" is listed first, the folder yields its newest
// entry first. The two files stay on the card until the next freshCard at this root.
void probeDirectoryOrder() {
    freshCard(kCardRoot, kMiB);
    const std::string root = kCardRoot;
    if (!makeFile((root + "/first").c_str()) || !makeFile((root + "/second").c_str()))
        refuse("probe");
    std::vector<std::string> names = listed(kCardRoot);
    if (names.size() != 2) refuse("probe");
    g_newestFirst = names[0] == "second";
}

}  // namespace

void enterPrivateNamespace() {
    if (g_entered) return;
    // Hide the machine's /mnt; both cards live inside this tmpfs.
    dcfsandbox::Outcome out = dcfsandbox::enterPrivateMnt("dcf-bench-mnt", "1m");
    if (!out.ok) {
        // refuse prints errno, so the error carried by the outcome has to be put there first.
        errno = out.error;
        refuse(out.step.c_str());
    }
    mustMkdir(kCardRoot);
    mustMkdir(kFloorRoot);
    // Must be set before the probe, which calls freshCard and would otherwise be refused.
    g_entered = true;
    probeDirectoryOrder();
}

void freshCard(const char *root, std::size_t bytes) {
    if (!g_entered) refuse("no private namespace");
    // The result is ignored because on first use nothing is mounted here yet. MNT_DETACH also lets
    // go of a card that still has open files.
    umount2(root, MNT_DETACH);
    // nr_inodes=0 lifts the limit on the number of files, so a card with many empty recordings is
    // bounded by its size alone.
    std::string options = "size=" + std::to_string(bytes) + ",nr_inodes=0,mode=0755";
    if (mount("dcf-bench-card", root, "tmpfs", 0, options.c_str()) != 0) refuse("mount card");
    struct statfs st {};
    // Confirms that the path now leads to a tmpfs before anyone creates or deletes files under it.
    if (statfs(root, &st) != 0 || st.f_type != TMPFS_MAGIC) refuse("card is not tmpfs");
}

const char *orderName(Order order) {
    switch (order) {
        case Order::Ascending:
            return "ascending";
        case Order::Descending:
            return "descending";
        case Order::Random:
            return "random";
    }
    return "?";
}

std::vector<long> sequence(long n, Order order) {
    std::vector<long> seq(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) seq[static_cast<std::size_t>(i)] = i;
    if (order == Order::Descending) std::reverse(seq.begin(), seq.end());
    // The constant seed gives the library's card and the floor's card the same shuffle, and
    // repeats it from run to run.
    if (order == Order::Random) std::shuffle(seq.begin(), seq.end(), std::mt19937_64(20240101));
    return seq;
}

std::string recordingName(int db, long seq) {
    // 2024-01-01 00:00:00 UTC onwards, each category at its own second: a recorder names one
    // clip per second, and the mount takes the same time and number in Event and another
    // category for one clip under two names.
    std::time_t t = 1704067200 + seq * 60 + db;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char name[96];
    // With db 0 and seq 61, t lies 3660 seconds after the start, so the prefix is followed by
    // 20240101-010100-61.
    std::snprintf(name, sizeof name, "%s%04d%02d%02d-%02d%02d%02d-%ld.%s", g_sDB[db].prefix,
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  seq, db == DCF_DB_PHOTO ? "jpg" : "mp4");
    return name;
}

void buildCard(const char *root, const CardContent &content) {
    const std::string base = root;
    for (int db : {DCF_DB_NORMAL, DCF_DB_EVENT, DCF_DB_PHOTO, DCF_DB_PARKING}) {
        const DCF_DbInfo &e = g_sDB[db];
        const std::string folder = base + "/" + e.folderName;
        mustMkdir(folder);
        // makeFile fails on an existing path, so building twice on the same mount ends here; call
        // freshCard in between.
        if (!makeFile((folder + (e.formatFree ? "/.kaldo.formatfree" : "/.kaldo.format")).c_str()))
            refuse("marker");
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            const std::string camFolder = folder + "/" + e.camName[cam];
            const std::string subFolder = folder + "/.s_" + e.camName[cam];
            mustMkdir(camFolder);
            if (e.subFileEnable[cam]) mustMkdir(subFolder);
            bool filled = !content.onlyNormal || db == DCF_DB_NORMAL;
            if (!filled) continue;
            int camFd = open(camFolder.c_str(), O_RDONLY | O_DIRECTORY);
            // Sub files need the sub folder made above, so content.subFiles requires subFileEnable
            // for each camera of every category that is filled.
            int subFd = content.subFiles ? open(subFolder.c_str(), O_RDONLY | O_DIRECTORY) : -1;
            if (camFd < 0 || (content.subFiles && subFd < 0)) refuse(camFolder.c_str());
            // What the folder is to yield: slot files by number, then the recordings.
            std::vector<std::pair<std::string, long>> entries;
            if (e.formatFree) {
                for (long n = 0; n < content.slots; ++n)
                    entries.emplace_back(".FREE" + std::to_string(n), content.slotBytes);
            }
            // A reserve of -1 marks a recording, which sets it apart from a slot file even when
            // slotBytes is 0.
            for (long seq : sequence(content.recordings, content.order))
                entries.emplace_back(recordingName(db, seq), -1);
            // To yield .FREE0, .FREE1, a, b from a newest-first folder, the files are created as
            // b, a, .FREE1, .FREE0.
            if (g_newestFirst) std::reverse(entries.begin(), entries.end());
            for (const auto &[name, reserve] : entries) {
                fill(camFd, name, reserve < 0 ? 0 : reserve);
                // Creating each sub file right after its recording gives both folders the same
                // order.
                if (reserve < 0 && subFd >= 0) fill(subFd, name, 0);
            }
            close(camFd);
            if (subFd >= 0) close(subFd);
        }
    }
    mustMkdir(base + "/GPSdata");
}

bool makeFile(const char *path) {
    return mknod(path, S_IFREG | 0644, 0) == 0;
}

}  // namespace bench
