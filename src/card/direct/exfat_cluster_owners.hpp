// Clusters of an exFAT card whose owner is known from its folders, read from its device: where
// each file and folder begins, and every cluster of each folder. A file in one run of clusters
// grows into the cluster after its run; where that cluster is known to be another's, the run
// cannot have grown into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/direct/exfat_volume.hpp"

namespace dcf {

class ExfatClusterOwners {
  public:
    ExfatClusterOwners() = default;
    ExfatClusterOwners(const ExfatClusterOwners &) = delete;
    ExfatClusterOwners &operator=(const ExfatClusterOwners &) = delete;
    ~ExfatClusterOwners();

    // Reads the folders of the card from its root, as deep as the card layout goes and a level
    // more; false when memory is short or a folder's chain changes while it is read. A folder that
    // cannot be read, or lies deeper, adds nothing: the clusters of its files are then unknown
    // here, never wrongly known.
    bool read(ExfatVolume &volume);

    // True when cluster begins a file or folder, or holds a folder's entries.
    bool owned(uint32_t cluster) const;

  private:
    bool add(uint32_t cluster);
    bool readFolder(ExfatVolume &volume, const ExfatFolder &folder, int depth);

    uint32_t *clusters_ = nullptr;  // sorted once the folders are read
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace dcf
