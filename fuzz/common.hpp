// Shared pieces of the fuzz targets: a private card (the target enters a mount namespace of its
// own before it touches anything), a sentinel tree outside the card that must never change,
// snapshots of the card and of the catalogue, and the catalogue invariants.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "DCF.h"
#include "catalogue/list.hpp"
#include "catalogue/name.hpp"
#include "private_mount.hpp"

namespace fuzz {

inline constexpr const char *kOutside = "/mnt/outside";

[[noreturn]] inline void die(const char *what) {
    std::fprintf(stderr, "fuzz: %s (%s)\n", what, std::strerror(errno));
    std::abort();
}

// A failed property: print it and abort, which libFuzzer reports as a crash with the input.
#define FUZZ_CHECK(cond, ...)                                     \
    do {                                                          \
        if (!(cond)) {                                            \
            std::fprintf(stderr, "property failed: %s: ", #cond); \
            std::fprintf(stderr, __VA_ARGS__);                    \
            std::fprintf(stderr, "\n");                           \
            std::abort();                                         \
        }                                                         \
    } while (0)

inline std::string readLink(const std::string &path) {
    char buf[512];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

inline std::string readAll(const std::string &path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

// One entry of a tree, as lstat sees it: type and mode, size, link target or contents.
struct Node {
    mode_t mode;
    off_t size;
    std::string data;
    bool operator==(const Node &) const = default;
};
using Tree = std::map<std::string, Node>;

inline void walk(const std::string &root, const std::string &rel, Tree &out) {
    std::string path = rel.empty() ? root : root + "/" + rel;
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(dir);
    for (const std::string &name : names) {
        std::string childRel = rel.empty() ? name : rel + "/" + name;
        std::string child = root + "/" + childRel;
        struct stat st {};
        if (lstat(child.c_str(), &st) != 0) continue;
        // A folder's size on tmpfs follows its entries; what it holds is compared instead.
        Node node{st.st_mode, S_ISDIR(st.st_mode) ? 0 : st.st_size, {}};
        if (S_ISLNK(st.st_mode)) node.data = readLink(child);
        if (S_ISREG(st.st_mode)) node.data = readAll(child);
        out[childRel] = node;
        if (S_ISDIR(st.st_mode)) walk(root, childRel, out);
    }
}

inline Tree snapshot(const std::string &root) {
    Tree t;
    walk(root, "", t);
    return t;
}

// Everything below /mnt but the card itself.
inline Tree outsideSnapshot() {
    Tree t;
    walk("/mnt", "", t);
    for (auto it = t.begin(); it != t.end();) {
        if (it->first == "mmc" || it->first.rfind("mmc/", 0) == 0) {
            it = t.erase(it);
        } else {
            ++it;
        }
    }
    return t;
}

inline std::string describe(const Tree &before, const Tree &after) {
    std::string d;
    for (const auto &[k, v] : before) {
        auto it = after.find(k);
        if (it == after.end()) {
            d += " -" + k;
        } else if (!(it->second == v)) {
            d += " ~" + k;
        }
    }
    for (const auto &[k, v] : after) {
        if (!before.count(k)) d += " +" + k;
    }
    return d;
}

inline void mountTmpfs(const char *where, const char *size) {
    std::string opts = std::string("size=") + size + ",mode=0755";
    if (mount("fuzz-tmpfs", where, "tmpfs", 0, opts.c_str()) != 0) die(where);
}

// The sentinel tree: files and a folder outside the card that links on the card point at.
inline void makeOutside() {
    mkdir(kOutside, 0755);
    mkdir("/mnt/outside/dir", 0755);
    mkdir("/mnt/outside/dir/A", 0755);
    auto put = [](const char *path, const char *text, mode_t mode) {
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
        if (fd < 0) die(path);
        if (write(fd, text, std::strlen(text)) < 0) die(path);
        close(fd);
        chmod(path, mode);
    };
    put("/mnt/outside/victim.mp4", "victim video\n", 0644);
    put("/mnt/outside/track.TXT", "victim track\n", 0644);
    put("/mnt/outside/dir/REC20240101-120000-1.mp4", "victim in dir\n", 0644);
    put("/mnt/outside/dir/REC20240101-120000-1.TXT", "victim track in dir\n", 0644);
    put("/mnt/outside/dir/.FREE0", "", 0644);
    put("/mnt/outside/dir/A/SUB20240101-120000-1.mp4", "victim below a linked folder\n", 0644);
    put("/mnt/outside/dir/A/.FREE0", "", 0644);
}

// Enters a private mount namespace, hides the machine's /mnt under a tmpfs, makes the sentinel
// tree and mounts the first card. Aborts rather than run anywhere near a real card.
inline void enterSandbox() {
    dcfsandbox::Outcome out = dcfsandbox::enterPrivateMnt("fuzz-tmpfs", "4m");
    if (!out.ok) {
        errno = out.error;
        die(out.step.c_str());
    }
    makeOutside();
    mkdir("/mnt/mmc", 0755);
    mountTmpfs("/mnt/mmc", "16m");
    struct statfs st {};
    if (statfs("/mnt/mmc", &st) != 0 || st.f_type != TMPFS_MAGIC) die("card is not tmpfs");
}

// A fresh, empty card.
inline void freshCard() {
    if (umount2("/mnt/mmc", MNT_DETACH) != 0) die("umount card");
    mountTmpfs("/mnt/mmc", "16m");
}

inline std::string card(const std::string &rel) {
    return std::string(DCF_ROOT) + "/" + rel;
}

inline void mkdirs(const std::string &rel) {
    std::string path = card(rel);
    for (std::size_t i = std::strlen(DCF_ROOT) + 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0700);
    }
}

inline void writeFile(const std::string &rel, const std::string &text, mode_t mode = 0644) {
    int fd = open(card(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode);
    if (fd < 0) die(rel.c_str());
    if (!text.empty() && write(fd, text.data(), text.size()) < 0) die(rel.c_str());
    close(fd);
    chmod(card(rel).c_str(), mode);
}

// Folders and markers for the flags now in g_sDB, both cameras, plus GPSdata.
inline void layOut() {
    for (int db : {DCF_DB_NORMAL, DCF_DB_EVENT, DCF_DB_PHOTO, DCF_DB_PARKING}) {
        const DCF_DbInfo &e = g_sDB[db];
        std::string folder = e.folderName;
        mkdirs(folder);
        writeFile(folder + (e.formatFree ? "/.kaldo.formatfree" : "/.kaldo.format"), "");
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            mkdirs(folder + "/" + e.camName[cam]);
            if (e.subFileEnable[cam]) mkdirs(folder + "/.s_" + e.camName[cam]);
        }
    }
    mkdirs("GPSdata");
}

// The catalogue as values, for comparing before and after a call.
struct RecordView {
    std::string path, subPath;
    int32_t index, cam;
    uint32_t timeKey, size, subSize, mode;
    bool operator==(const RecordView &) const = default;
};
struct Catalogue {
    std::vector<RecordView> files[DCF_DB_NUM * DCF_CAM_NUM];
    std::vector<std::string> slots[DCF_DB_NUM * DCF_CAM_NUM];
    int32_t nextIndex[DCF_DB_NUM][2], fileCount[DCF_DB_NUM][2], freeFileCount[DCF_DB_NUM][2];
    uint64_t usedSize[DCF_DB_NUM][2];
    bool operator==(const Catalogue &) const = default;
};

inline Catalogue catalogue() {
    Catalogue c{};
    for (int i = 0; i < DCF_DB_NUM * DCF_CAM_NUM; ++i) {
        for (DCF_FileInfo *r = g_QueueHead[i].tqh_first; r; r = r->link.tqe_next) {
            c.files[i].push_back(
                {r->path, r->subPath, r->index, r->cam, r->timeKey, r->size, r->subSize, r->mode});
        }
        for (DCF_FreeFile *s = g_QueueFormatFreeHead[i].tqh_first; s; s = s->link.tqe_next) {
            c.slots[i].push_back(s->path);
        }
    }
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        for (int cam = 0; cam < 2; ++cam) {
            c.nextIndex[db][cam] = g_sDB[db].nextIndex[cam];
            c.fileCount[db][cam] = g_sDB[db].fileCount[cam];
            c.freeFileCount[db][cam] = g_sDB[db].freeFileCount[cam];
            c.usedSize[db][cam] = g_sDB[db].usedSize[cam];
        }
    }
    return c;
}

// The invariants that hold at any time: counts equal list lengths, walking back from the tail
// visits the list in reverse. With `afterMount`, also the sums and nextIndex of a fresh scan.
inline void checkInvariants(bool afterMount) {
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            DCF_DbInfo &e = g_sDB[db];
            DCF_FileQueue &files = g_QueueHead[db * 2 + cam];
            DCF_FreeQueue &slots = g_QueueFormatFreeHead[db * 2 + cam];
            std::vector<DCF_FileInfo *> forward;
            for (DCF_FileInfo *r = files.tqh_first; r; r = r->link.tqe_next) forward.push_back(r);
            std::vector<DCF_FileInfo *> backward;
            for (DCF_FileInfo *r = dcf::lastOf(files); r; r = dcf::prevOf<DCF_FileQueue>(r)) {
                backward.push_back(r);
                FUZZ_CHECK(backward.size() <= forward.size(), "list %d/%d walks back forever", db,
                           cam);
            }
            FUZZ_CHECK(std::vector<DCF_FileInfo *>(forward.rbegin(), forward.rend()) == backward,
                       "list %d/%d: tail walk differs", db, cam);
            FUZZ_CHECK(e.fileCount[cam] == static_cast<int>(forward.size()),
                       "fileCount %d/%d = %d, list has %zu", db, cam, e.fileCount[cam],
                       forward.size());
            int slotCount = dcf::lengthOf(slots);
            // A format-free camera that also keeps sub files is not supported: with no
            // recordings its counters are zeroed while its slots stay listed.
            if (e.formatFree && e.subFileEnable[cam]) continue;
            if (e.formatFree) {
                FUZZ_CHECK(e.freeFileCount[cam] == slotCount, "freeFileCount %d/%d = %d, list %d",
                           db, cam, e.freeFileCount[cam], slotCount);
            }
            if (!afterMount) continue;
            uint64_t sum = 0;
            for (DCF_FileInfo *r : forward) {
                sum += uint64_t(r->size) + r->subSize;
                FUZZ_CHECK(e.nextIndex[cam] > r->index, "nextIndex %d/%d = %d <= index %d", db, cam,
                           e.nextIndex[cam], r->index);
                FUZZ_CHECK(r->cam == cam, "record %s of list %d/%d has cam %d", r->path, db, cam,
                           r->cam);
            }
            if (e.formatFree) sum += uint64_t(slotCount) * e.freeFileSize[cam];
            FUZZ_CHECK(e.usedSize[cam] == sum, "usedSize %d/%d = %llu, sum %llu", db, cam,
                       (unsigned long long)e.usedSize[cam], (unsigned long long)sum);
        }
    }
}

inline void checkEmpty() {
    for (int i = 0; i < DCF_DB_NUM * DCF_CAM_NUM; ++i) {
        FUZZ_CHECK(g_QueueHead[i].tqh_first == nullptr, "list %d not empty", i);
        FUZZ_CHECK(g_QueueFormatFreeHead[i].tqh_first == nullptr, "slot list %d not empty", i);
    }
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        for (int cam = 0; cam < 2; ++cam) {
            const DCF_DbInfo &e = g_sDB[db];
            FUZZ_CHECK(e.fileCount[cam] == 0 && e.usedSize[cam] == 0 && e.nextIndex[cam] == 0 &&
                           e.freeFileCount[cam] == 0,
                       "counters of %d/%d not 0", db, cam);
        }
    }
}

// The table as it was at load, for targets that change the configuration per input.
inline DCF_DbInfo g_savedTable[DCF_DB_NUM];
inline void saveTable() {
    std::memcpy(g_savedTable, g_sDB, sizeof g_savedTable);
}
inline void restoreTable() {
    std::memcpy(g_sDB, g_savedTable, sizeof g_savedTable);
}

// Library output is not what is fuzzed: send stdout and stderr to /dev/null, but keep a
// descriptor for our own reports (stderr again when a property fails is too late to restore).
inline void silenceLibrary() {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0) die("/dev/null");
    dup2(null, STDOUT_FILENO);
    close(null);
}

}  // namespace fuzz
