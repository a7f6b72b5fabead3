#include "card/direct/cluster_chain.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "DCF.h"
#include "card/direct/exfat_folder_index.hpp"
#include "card/direct/fat_folder_index.hpp"
#include "catalogue/layout.hpp"
#include "catalogue/table.hpp"
#include "platform/growing_block.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

// Cuts path into its folder (written into folder, with its slash: the root is "/mnt/mmc/") and
// its last name; false when it has none.
bool splitFolder(const char *path, char (&folder)[DCF_PATH_LEN], const char *&name) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') return false;
    auto len = static_cast<std::size_t>(slash + 1 - path);
    if (len >= sizeof folder) return false;
    std::memcpy(folder, path, len);
    folder[len] = '\0';
    name = slash + 1;
    return true;
}

// True when the file at path lies on a FAT32 or exFAT file system: one status call spares every
// other card the reading of the mount table (the mount makes it once for the catalogue).
bool onFatFileSystem(const char *path) {
    struct statfs fs;
    if (sys.statfs(path, &fs) != 0) return false;
    using Magic = decltype(fs.f_type);
    return fs.f_type == static_cast<Magic>(MSDOS_SUPER_MAGIC) ||
           fs.f_type == static_cast<Magic>(EXFAT_SUPER_MAGIC);
}

// The clusters that bytes take in clusters of clusterBytes.
uint64_t clustersOf(uint64_t bytes, uint32_t clusterBytes) {
    return (bytes + clusterBytes - 1) / clusterBytes;
}

std::atomic<uint64_t> mountedCatalogue{0};

}  // namespace

void noteCardFileSystem() {
    setCardFileSystem(onFatFileSystem(kRoot) ? CardFileSystem::FatOrExfat : CardFileSystem::Other);
    mountedCatalogue.fetch_add(1, std::memory_order_relaxed);
}

uint64_t catalogueNumber() {
    return mountedCatalogue.load(std::memory_order_relaxed);
}

CardChains::~CardChains() {
    sys.free(runs_);
}

bool CardChains::ready() {
    if (state_ == State::Unopened) state_ = card_.open() ? State::Open : State::Off;
    return state_ == State::Open;
}

// The FAT32 entry of name in folder against the status st of its file.
ChainVerdict CardChains::verdictOnFat(const char *folder, const char *name, const struct stat &st,
                                      Extent &extent) {
    uint32_t cluster;
    uint8_t *data;
    std::size_t len;
    if (!card_.fat.folderCluster(folder, cluster) || !card_.fat.readChain(cluster, data, len)) {
        return ChainVerdict::Unknown;
    }
    FatFolderIndex index;
    bool parsed = index.parse(data, len);
    sys.free(data);
    const FatEntry *entry = parsed ? index.find(name) : nullptr;
    if (entry == nullptr || (entry->attributes & (kFatFolder | kFatVolume)) != 0) {
        return ChainVerdict::Unknown;
    }
    // An entry whose inode was not written back since it changed may be behind its length: it
    // tells nothing (fileVerdict may write the inodes back and ask again).
    entryBehind_ = entry->size != static_cast<uint64_t>(st.st_size);
    if (entryBehind_) return ChainVerdict::Unknown;
    uint32_t cb = card_.fat.clusterBytes();
    uint64_t clusters = static_cast<uint64_t>(st.st_blocks) * 512 / cb;
    extent = Extent{entry->firstCluster, clusters, false};
    if (clusters < clustersOf(entry->size, cb)) return ChainVerdict::Unknown;
    if (card_.fat.walkFileChain(entry->firstCluster, clusters, [](uint32_t) { return true; })) {
        return ChainVerdict::Agrees;
    }
    // The driver frees the chain of a file without length from its first cluster to the
    // end-of-chain mark, however long it is.
    bool endsWell = entry->size == 0 && entry->firstCluster != 0 &&
                    card_.fat.forEachChainCluster(entry->firstCluster, [](uint32_t) {});
    return endsWell ? ChainVerdict::Releasable : ChainVerdict::Disagrees;
}

// The exFAT entry set of name in folder against the status st of its file. The driver takes the
// valid length as the file's and counts the clusters that it takes; clusters allocated beyond
// them, or a chain that ends elsewhere, are what it cannot account for.
ChainVerdict CardChains::verdictOnExfat(const char *folder, const char *name, const struct stat &st,
                                        Extent &extent) {
    ExfatFolder where;
    uint8_t *data;
    std::size_t len;
    ExfatVolume &volume = card_.exfatVolume;
    if (!volume.folderAt(folder, where) || !volume.readFolder(where, data, len)) {
        return ChainVerdict::Unknown;
    }
    ExfatFolderIndex index;
    bool parsed = index.parse(data, len, volume.upcase());
    sys.free(data);
    const ExfatEntry *entry = parsed ? index.find(name) : nullptr;
    if (entry == nullptr || (entry->attributes & kExfatFolder) != 0) return ChainVerdict::Unknown;
    entryBehind_ = entry->validLength != static_cast<uint64_t>(st.st_size);
    if (entryBehind_) return ChainVerdict::Unknown;
    uint32_t cb = volume.clusterBytes();
    uint64_t clusters = clustersOf(entry->dataLength, cb);
    extent = Extent{entry->firstCluster, clusters, entry->noFatChain};
    if (clusters != clustersOf(entry->validLength, cb) ||
        clusters != static_cast<uint64_t>(st.st_blocks) * 512 / cb) {
        return ChainVerdict::Disagrees;
    }
    if (clusters == 0)
        return entry->firstCluster == 0 ? ChainVerdict::Agrees : ChainVerdict::Disagrees;
    if (!entry->noFatChain && !volume.chainLengthIs(entry->firstCluster, clusters)) {
        return ChainVerdict::Disagrees;
    }
    bool fresh = true;
    bool used = volume.forEachFileCluster(entry->firstCluster, clusters, entry->noFatChain,
                                          [&](uint32_t c) {
                                              bool inUse = volume.inUse(c, fresh);
                                              fresh = false;
                                              return inUse;
                                          });
    return used ? ChainVerdict::Agrees : ChainVerdict::Disagrees;
}

ChainVerdict CardChains::fileVerdict(const char *path, WriteBack writeBack, Extent &extent) {
    char folder[DCF_PATH_LEN];
    const char *name;
    CardFileSystem card = cardFileSystem();
    if (card == CardFileSystem::Other || !splitFolder(path, folder, name) ||
        (card == CardFileSystem::Unknown && !onFatFileSystem(path)) || !ready()) {
        return ChainVerdict::Unknown;
    }
    int fd = sys.open(path, O_RDONLY | kOpenFileItself, 0);
    if (fd < 0) return ChainVerdict::Unknown;
    struct stat st;
    ChainVerdict verdict = ChainVerdict::Unknown;
    if (sys.fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && card_.holds(fd)) {
        entryBehind_ = false;
        verdict = entryVerdict(folder, name, st, extent);
        // The driver writes an inode's length and first cluster into its entry only when it
        // writes the inode back: an entry that disagrees, or whose length is not the file's, may
        // only be behind. Written back, it says what the driver holds. The inodes of a file long
        // on the card are clean, so that the write-back is made only where the answer needs it.
        bool unsure = verdict == ChainVerdict::Disagrees || entryBehind_;
        if (unsure && writeBack == WriteBack::Yes && sys.syncfs(fd) == 0 &&
            sys.fstat(fd, &st) == 0) {
            verdict = entryVerdict(folder, name, st, extent);
        }
    }
    sys.close(fd);
    return verdict;
}

// The verdict on the entry of name in folder against the status st of its file.
ChainVerdict CardChains::entryVerdict(const char *folder, const char *name, const struct stat &st,
                                      Extent &extent) {
    return card_.exfat ? verdictOnExfat(folder, name, st, extent)
                       : verdictOnFat(folder, name, st, extent);
}

ChainVerdict CardChains::verdictOf(const char *path, WriteBack writeBack) {
    Extent extent{};
    return fileVerdict(path, writeBack, extent);
}

bool CardChains::addRun(uint32_t owner, uint32_t first, uint64_t count) {
    if (count == 0) return true;
    if (!growForOneMore(runs_, runCount_, runCapacity_, 256)) return false;
    uint64_t held = std::min<uint64_t>(count, UINT32_MAX);
    runs_[runCount_++] = Run{owner, first, static_cast<uint32_t>(held)};
    return true;
}

// Adds cluster to the clusters of owner: to its last run where it follows that run.
bool CardChains::addCluster(uint32_t owner, uint32_t cluster) {
    if (runCount_ != 0) {
        Run &last = runs_[runCount_ - 1];
        if (last.owner == owner && uint64_t{last.first} + last.count == cluster &&
            last.count < UINT32_MAX) {
            ++last.count;
            return true;
        }
    }
    return addRun(owner, cluster, 1);
}

// Adds the clusters of every entry of folder (a path below the root): a FAT32 entry's chain as
// the FAT holds it, whatever its length says; an exFAT entry's run, or its chain, of its
// allocated length. True also for a folder that is not on the card, false when one that is
// cannot be read or memory is short.
bool CardChains::addOwnersOf(const char *folder) {
    // A folder of the layout that is missing, or a file in its place, holds no entries: that
    // file's clusters are its parent's entry's.
    struct stat st;
    if (sys.stat(folder, &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (!S_ISDIR(st.st_mode)) return true;
    uint8_t *data;
    std::size_t len;
    bool added = true;
    if (card_.exfat) {
        ExfatVolume &volume = card_.exfatVolume;
        ExfatFolder where;
        if (!volume.folderAt(folder, where) || !volume.readFolder(where, data, len)) return false;
        ExfatFolderIndex index;
        added = index.parse(data, len, volume.upcase());
        for (uint32_t i = 0; added && i < index.setCount(); ++i) {
            const ExfatEntry &e = index.set(i);
            uint64_t clusters = clustersOf(e.dataLength, volume.clusterBytes());
            if (e.firstCluster == 0 || clusters == 0) continue;
            if (e.noFatChain) {
                added = addRun(e.firstCluster, e.firstCluster, clusters);
            } else {
                volume.forEachFileCluster(e.firstCluster, clusters, false, [&](uint32_t c) {
                    added = addCluster(e.firstCluster, c);
                    return added;
                });
            }
        }
    } else {
        uint32_t cluster;
        if (!card_.fat.folderCluster(folder, cluster) || !card_.fat.readChain(cluster, data, len)) {
            return false;
        }
        FatFolderIndex index;
        added = index.parse(data, len);
        for (uint32_t i = 0; added && i < index.entryCount(); ++i) {
            uint32_t first = index.entryAt(i).firstCluster;
            card_.fat.forEachChainCluster(
                first, [&](uint32_t c) { added = added && addCluster(first, c); });
        }
    }
    sys.free(data);
    return added;
}

// Reads the clusters of the entries of the root and of every folder of the card layout.
bool CardChains::readOwners() {
    char path[DCF_PATH_LEN];
    if (!formatPath(path, "%s", kRootSlash) || !addOwnersOf(path)) return false;
    if (!gpsFolderPath(path) || !addOwnersOf(path)) return false;
    for (int db : kCardCategories) {
        if (!categoryFolderPath(path, db) || !addOwnersOf(path)) return false;
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            if (!cameraFolderPath(path, db, cam) || !addOwnersOf(path)) return false;
            if (subFolderPath(path, db, cam) && !addOwnersOf(path)) return false;
        }
    }
    return true;
}

// True when an entry other than the file's own holds one of the file's clusters: another entry
// on the same first cluster, or a run of another owner across one of them.
bool CardChains::heldByAnother(const Extent &extent) {
    if (extent.clusters == 0) return false;
    auto heldElsewhere = [&](uint32_t c) {
        int ownEntries = 0;
        for (std::size_t i = 0; i < runCount_; ++i) {
            const Run &r = runs_[i];
            if (c < r.first || c - r.first >= r.count) continue;
            if (r.owner != extent.first || (r.first == extent.first && ++ownEntries > 1)) {
                return true;
            }
        }
        return false;
    };
    bool held = false;
    auto keepGoing = [&](uint32_t c) {
        held = heldElsewhere(c);
        return !held;
    };
    if (card_.exfat) {
        card_.exfatVolume.forEachFileCluster(extent.first, extent.clusters, extent.contiguous,
                                             keepGoing);
    } else {
        card_.fat.walkFileChain(extent.first, extent.clusters, keepGoing);
    }
    return held;
}

ChainVerdict CardChains::debrisVerdictOf(const char *path) {
    Extent extent{};
    ChainVerdict verdict = fileVerdict(path, WriteBack::Yes, extent);
    if (verdict == ChainVerdict::Releasable) {
        // Its clusters as the driver will free them: the chain to its end.
        extent.clusters = 0;
        card_.fat.forEachChainCluster(extent.first, [&](uint32_t) { ++extent.clusters; });
    } else if (verdict != ChainVerdict::Agrees) {
        return verdict;
    }
    if (owners_ == Owners::Unread) owners_ = readOwners() ? Owners::Read : Owners::Unknown;
    if (owners_ != Owners::Read) return ChainVerdict::Unknown;
    return heldByAnother(extent) ? ChainVerdict::Disagrees : ChainVerdict::Agrees;
}

}  // namespace dcf
