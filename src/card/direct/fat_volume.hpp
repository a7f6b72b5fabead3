// The card's FAT32 file system read from its block device: the boot sector and the geometry it
// gives, the FAT, and the cluster chains of folders. Only ever read, never written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "card/direct/card_device.hpp"

namespace dcf {

class FatVolume {
  public:
    FatVolume() = default;
    FatVolume(const FatVolume &) = delete;
    FatVolume &operator=(const FatVolume &) = delete;
    ~FatVolume();

    // Opens device read-only and reads its geometry; true when it is the block device of
    // cardDevice and holds a FAT32 file system that agrees with what the driver reports for the
    // card mounted from it (blockSize: the st_blksize of the card's root).
    bool open(const char *device, dev_t cardDevice, blksize_t blockSize);

    // Reads the clusters of a folder's chain into one block (freed by the caller with
    // sys.free); false, with nothing allocated, for a chain that is broken, loops or is longer
    // than the driver's largest folder.
    bool readChain(uint32_t first, uint8_t *&data, std::size_t &len);

    // True when the chain that starts at first holds exactly clusters clusters (none: first is
    // 0), as the FAT says now, the driver's changes not yet written back included.
    bool chainLengthIs(uint32_t first, uint64_t clusters);

    // Calls fn(cluster) for each cluster of the file whose chain starts at first and holds
    // clusters clusters (none: first is 0), as the FAT says now; true when the chain is exactly
    // that long and ends in the end-of-chain mark (a cycle, a free or bad link, or a cluster
    // off the card gives false, as does fn returning false).
    template <class Fn>
    bool walkFileChain(uint32_t first, uint64_t clusters, Fn &&fn) {
        if (clusters == 0) return first == 0;
        fat_.drop();
        uint32_t c = first;
        for (uint64_t i = 0; i < clusters; ++i) {
            if (!isCluster(c) || !fn(c) || !readFat(c, c)) return false;
        }
        return c >= kEndOfChainMark;
    }

    // Calls fn(cluster) for each cluster of the chain that starts at first, as the FAT says now,
    // up to where the driver ends it, a link leads off the card, or as many clusters as the card
    // holds were met (a cycle). True when the chain ends in the end-of-chain mark.
    template <class Fn>
    bool forEachChainCluster(uint32_t first, Fn &&fn) {
        fat_.drop();
        uint32_t c = first;
        for (uint32_t i = 0; i < clusterCount_ && isCluster(c); ++i) {
            fn(c);
            if (!readFat(c, c)) return false;
            if (c >= kEndOfChainMark - 1) return c >= kEndOfChainMark;
        }
        return false;
    }

    // The first cluster of the folder at path below the root, found as the driver finds it.
    bool folderCluster(const char *path, uint32_t &cluster);

    // Bytes per cluster.
    uint32_t clusterBytes() const { return clusterBytes_; }

  private:
    // The end-of-chain marks; the driver ends a chain at 0x0FFFFFF7 (a bad cluster) too.
    static constexpr uint32_t kEndOfChainMark = 0x0FFFFFF8;

    bool readGeometry(const uint8_t *boot, uint64_t deviceBytes, blksize_t blockSize);
    bool readFat(uint32_t cluster, uint32_t &next);
    bool isCluster(uint32_t cluster) const;

    int device_ = -1;
    uint32_t clusterBytes_ = 0;
    uint64_t fatOffset_ = 0;   // bytes
    uint64_t dataOffset_ = 0;  // bytes, cluster 2
    uint32_t clusterCount_ = 0;
    uint32_t rootCluster_ = 0;
    DeviceBlockCache fat_;  // the block of the FAT that a chain being walked lies in
};

}  // namespace dcf
