// The card's exFAT file system read from its block device: the boot sector and the geometry it
// gives, the up-case table, the FAT, and the clusters of folders. Only ever read, never written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "card/direct/card_device.hpp"
#include "card/direct/exfat_folder_index.hpp"

namespace dcf {

// Where a folder's entries lie: its clusters as its parent's entry set gives them.
struct ExfatFolder {
    uint32_t firstCluster;
    uint64_t bytes;   // 0: follow the FAT to the chain's end (the root)
    bool noFatChain;  // contiguous clusters, bytes long
};

class ExfatVolume {
  public:
    ExfatVolume() = default;
    ExfatVolume(const ExfatVolume &) = delete;
    ExfatVolume &operator=(const ExfatVolume &) = delete;
    ~ExfatVolume();

    // Opens device read-only and reads its geometry and up-case table; true when it is the
    // block device of cardDevice and holds an exFAT file system that agrees with what the driver
    // reports for the card mounted from it (blockSize: the st_blksize of the card's root), with
    // an up-case table that the driver takes as it is.
    bool open(const char *device, dev_t cardDevice, blksize_t blockSize);

    // Reads a folder's clusters into one block (freed by the caller with sys.free); false, with
    // nothing allocated, for a chain that is broken, loops, or is longer than the largest
    // folder read here.
    bool readFolder(const ExfatFolder &folder, uint8_t *&data, std::size_t &len);

    // Calls fn(cluster) for each of the count clusters of folder from its first: one after the
    // other, or along the FAT; false when fn returns false or the chain ends first.
    template <class Fn>
    bool forEachCluster(const ExfatFolder &folder, std::size_t count, Fn &&fn) {
        return forEachCluster(folder.firstCluster, count, folder.noFatChain, fn);
    }

    // The root folder, along the FAT.
    ExfatFolder rootFolder() const { return ExfatFolder{rootCluster_, 0, false}; }

    // The folder at path below the root, found as the driver finds it.
    bool folderAt(const char *path, ExfatFolder &folder);

    // The folder that an entry set describes; false when it is no folder the driver reads.
    bool folderOf(const ExfatEntry &entry, ExfatFolder &folder) const;

    // The up-case table that the driver compares names through (kExfatUpcaseChars).
    const uint16_t *upcase() const { return upcase_; }

    // Bytes per cluster.
    uint32_t clusterBytes() const { return clusterBytes_; }

    // True for the number of a cluster of the heap.
    bool isCluster(uint32_t cluster) const;

    // True when the allocation bitmap says that cluster is free, as the driver holds it now
    // (its changes not yet written back included); false when it is in use or cannot be read.
    bool isFree(uint32_t cluster);

    // True when the allocation bitmap says that cluster is in use, as isFree reads it; false
    // when it is free or cannot be read.
    bool isInUse(uint32_t cluster);

    // True when the FAT entry of cluster, as the driver holds it now, is free or ends a chain:
    // no chain goes on from it.
    bool endsHere(uint32_t cluster);

    // True when the FAT chain that starts at first holds exactly clusters clusters.
    bool chainLengthIs(uint32_t first, uint64_t clusters);

    // True unless the boot sector, as the driver holds it now, says the volume is clean: its
    // volume-dirty flag set (by an unclean shutdown or by writes since the last sync), or the
    // sector unreadable.
    bool markedDirty();

    // Calls fn(cluster) for each of the clusters of a file from first: one after the other, or
    // along the FAT (read afresh); false when fn returns false or the chain ends first.
    template <class Fn>
    bool forEachFileCluster(uint32_t first, uint64_t clusters, bool contiguous, Fn &&fn) {
        fat_.drop();
        return forEachCluster(first, static_cast<std::size_t>(clusters), contiguous, fn);
    }

    // True when the allocation bitmap marks cluster in use, as the driver holds it now; read
    // through a block kept from the last call, which fresh() forgets first.
    bool inUse(uint32_t cluster, bool fresh);

  private:
    bool readGeometry(const uint8_t *boot, uint64_t deviceBytes, blksize_t blockSize);
    bool readRootEntries();
    bool readUpcase(const uint8_t *entry);
    bool readBitmap(uint32_t cluster, bool &inUse);
    bool readFat(uint32_t cluster, uint32_t &next);
    bool readClusters(uint32_t first, std::size_t count, bool contiguous, uint8_t *data);
    template <class Fn>
    bool forEachCluster(uint32_t first, std::size_t count, bool contiguous, Fn &&fn) {
        uint32_t c = first;
        for (std::size_t i = 0; i < count; ++i) {
            if (!isCluster(c) || !fn(c)) return false;
            if (i + 1 == count) break;
            if (contiguous) {
                ++c;
            } else if (!readFat(c, c)) {
                return false;
            }
        }
        return true;
    }

    int device_ = -1;
    uint32_t sectorBytes_ = 0;
    uint32_t clusterBytes_ = 0;
    uint64_t fatOffset_ = 0;   // bytes
    uint64_t heapOffset_ = 0;  // bytes, cluster 2
    uint32_t clusterCount_ = 0;
    uint32_t rootCluster_ = 0;
    uint16_t *upcase_ = nullptr;
    uint64_t bitmapOffset_ = 0;  // bytes
    uint64_t bitmapBytes_ = 0;
    DeviceBlockCache fat_;     // the block of the FAT that a chain being walked lies in
    DeviceBlockCache bitmap_;  // the block of the bitmap that a file's clusters lie in
};

}  // namespace dcf
