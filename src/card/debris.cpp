#include "card/debris.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cstring>

#include "DCF.h"
#include "card/orphan_tracks.hpp"
#include "catalogue/layout.hpp"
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
extern "C" DCF_API int DCF_CheckFileChain(const char *path) noexcept {
    if (path == nullptr) return -1;
    dcf::CardChains chains;
    switch (chains.verdictOf(path, dcf::WriteBack::No)) {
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
