#include "card/debris.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "DCF.h"
#include "card/orphan_tracks.hpp"
#include "catalogue/layout.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {

bool isSetAsideName(const char *name) {
    return std::strncmp(name, kSetAsidePrefix, kSetAsidePrefixLen) == 0;
}

int setAside(const char *path, std::span<char> out) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || !formatPath(out, "%.*s/%s%s", static_cast<int>(slash - path), path,
                                        kSetAsidePrefix, slash + 1)) {
        out[0] = '\0';
        return -1;
    }
    return renameNoReplace(path, out.data());
}

bool DebrisReclaim::mayReclaim(const char *path, bool removable) {
    return removable || chains_.debrisVerdictOf(path) == ChainVerdict::Agrees;
}

void reclaimEmptyCheckLeftovers() {
    DIR *root = sys.opendir(kRoot);
    if (root == nullptr) return;
    int rootFd = dirfd(root);
    bool removable = mayRemoveCutDebris(rootFd);
    DebrisReclaim reclaim;
    while (struct dirent *d = sys.readdir(root)) {
        if (fnmatch("FSCK*.REC", d->d_name, 0) != 0) continue;
        struct stat st;
        char path[DCF_PATH_LEN];
        if (sys.fstatat(rootFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != 0 || !formatPath(path, "%s%s", kRootSlash, d->d_name)) {
            continue;
        }
        if (reclaim.mayReclaim(path, removable)) sys.unlinkat(rootFd, d->d_name, 0);
    }
    sys.closedir(root);
}

}  // namespace dcf

// The chain test of the file at path, writing nothing: 0 agrees, 1 disagrees, 2 releasable,
// -1 unknown.
namespace dcf {
namespace {

// The chain tests that DCF_CheckFileChain makes while a catalogue is held share one open volume
// of the card, so that a check of every recording opens the card's device once: the volume
// keeps only the card's geometry (and exFAT's upcase table), and each test reads the FAT and
// the folders afresh. A new mount, or another file system at the root, opens it again; without
// a catalogue each call opens its own, and the volume of the last one is closed.
class HeldChains {
  public:
    // The verdict on path, as CardChains::verdictOf without write-back.
    ChainVerdict verdictOf(const char *path) {
        std::lock_guard<std::mutex> hold(lock_);
        if (cardFileSystem() == CardFileSystem::Unknown) {
            chains_.reset();  // the catalogue released: its card's device is let go
            CardChains chains;
            return chains.verdictOf(path, WriteBack::No);
        }
        struct stat root;
        dev_t device = sys.stat(kRoot, &root) == 0 ? root.st_dev : 0;
        uint64_t number = catalogueNumber();
        if (!chains_ || number != catalogue_ || device != device_) {
            chains_.reset();
            chains_.emplace();
            catalogue_ = number;
            device_ = device;
        }
        return chains_->verdictOf(path, WriteBack::No);
    }

  private:
    std::mutex lock_;
    std::optional<CardChains> chains_;
    uint64_t catalogue_ = 0;  // catalogueNumber() when chains_ was made
    dev_t device_ = 0;        // st_dev of the root then
};

HeldChains heldChains;

}  // namespace
}  // namespace dcf

extern "C" DCF_API int DCF_CheckFileChain(const char *path) noexcept {
    if (path == nullptr) return -1;
    switch (dcf::heldChains.verdictOf(path)) {
        case dcf::ChainVerdict::Agrees:
            return 0;
        case dcf::ChainVerdict::Disagrees:
            return 1;
        case dcf::ChainVerdict::Releasable:
            return 2;
        case dcf::ChainVerdict::Unknown:
            break;
    }
    return -1;
}
