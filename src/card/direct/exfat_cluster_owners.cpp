#include "card/direct/exfat_cluster_owners.hpp"

#include <algorithm>
#include <cstring>

#include "card/direct/exfat_folder_index.hpp"
#include "platform/growing_block.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

// The card layout's files lie two folders below the root (Normal/A/...); one level more takes in
// what a desktop may have put beside them.
constexpr int kDeepestFolder = 3;

}  // namespace

ExfatClusterOwners::~ExfatClusterOwners() {
    sys.free(clusters_);
}

bool ExfatClusterOwners::add(uint32_t cluster) {
    if (!growForOneMore(clusters_, count_, capacity_, 1024)) return false;
    clusters_[count_++] = cluster;
    return true;
}

// Adds the folder's own clusters, the start of each of its sets that the driver takes to begin
// there and the bitmap holds in use, and the same of the folders below it; false when memory is
// short or the folder's chain changed since it was read. A free cluster named by a set is no
// one's: a file beside it may grow into it after this read.
bool ExfatClusterOwners::readFolder(ExfatVolume &volume, const ExfatFolder &folder, int depth) {
    uint8_t *data;
    std::size_t len;
    if (!volume.readFolder(folder, data, len)) return true;
    bool walked = volume.forEachCluster(folder, len / volume.clusterBytes(),
                                        [&](uint32_t cluster) { return add(cluster); });
    ExfatFolderIndex index;
    bool parsed = walked && index.parse(data, len, volume.upcase());
    sys.free(data);
    if (!parsed) return false;
    for (uint32_t i = 0; i < index.setCount(); ++i) {
        const ExfatEntry &set = index.set(i);
        bool owns = beginsAtItsCluster(set) && volume.isInUse(set.firstCluster);
        if (owns && !add(set.firstCluster)) return false;
        ExfatFolder below;
        if (depth < kDeepestFolder && volume.folderOf(set, below) &&
            !readFolder(volume, below, depth + 1)) {
            return false;
        }
    }
    return true;
}

bool ExfatClusterOwners::read(ExfatVolume &volume) {
    count_ = 0;
    if (!readFolder(volume, volume.rootFolder(), 1)) return false;
    std::sort(clusters_, clusters_ + count_);
    return true;
}

bool ExfatClusterOwners::owned(uint32_t cluster) const {
    return clusters_ != nullptr && std::binary_search(clusters_, clusters_ + count_, cluster);
}

}  // namespace dcf
