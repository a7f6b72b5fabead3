#include "card/direct/fat_volume.hpp"

#include <cstring>

#include "card/direct/card_device.hpp"
#include "card/direct/card_path.hpp"
#include "card/direct/fat_folder_index.hpp"
#include "card/direct/little_endian.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

constexpr std::size_t kEntryBytes = 32;
// The driver's limit for a folder: 65,536 entries.
constexpr std::size_t kMaxFolderBytes = 65536 * kEntryBytes;
constexpr uint32_t kFatMask = 0x0FFFFFFF;
constexpr uint32_t kEndOfChain = 0x0FFFFFF7;  // the driver ends a chain here and above
constexpr uint32_t kFirstCluster = 2;

// True for 1, 2, 4, ...
bool isPowerOfTwo(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

FatVolume::~FatVolume() {
    if (device_ >= 0) sys.close(device_);
}

bool FatVolume::open(const char *device, dev_t cardDevice, blksize_t blockSize) {
    uint64_t deviceBytes;
    uint8_t boot[kBootSectorBytes];
    device_ = openCardDevice(device, cardDevice, deviceBytes, boot);
    return device_ >= 0 && readGeometry(boot, deviceBytes, blockSize);
}

// The geometry of the boot sector as the driver takes it; true when it is FAT32 and agrees with
// the device's length and the cluster size that the driver's status calls report. (The driver's
// statfs would count the free clusters over the whole FAT at its first call after a mount; the
// cluster size of a status call costs nothing.)
bool FatVolume::readGeometry(const uint8_t *boot, uint64_t deviceBytes, blksize_t blockSize) {
    uint32_t bps = le16(boot + 11);
    uint32_t spc = boot[13];
    uint32_t reserved = le16(boot + 14);
    uint32_t fats = boot[16];
    uint32_t total = le16(boot + 19) != 0 ? le16(boot + 19) : le32(boot + 32);
    uint32_t fatSectors = le32(boot + 36);
    // Only FAT12 and FAT16 keep a root folder of that many entries before the data area, but
    // the driver places the data area behind it on FAT32 too.
    uint32_t rootEntries = le16(boot + 17);
    // FAT32 as the driver tells it: no 16-bit FAT length, a 32-bit one.
    if (!isPowerOfTwo(bps) || bps < 512 || bps > 4096 || !isPowerOfTwo(spc) || reserved == 0 ||
        fats == 0 || le16(boot + 22) != 0 || fatSectors == 0 ||
        rootEntries % (bps / kEntryBytes) != 0) {
        return false;
    }
    uint64_t dataSector = reserved + static_cast<uint64_t>(fats) * fatSectors +
                          static_cast<uint64_t>(rootEntries) * kEntryBytes / bps;
    if (dataSector >= total) return false;
    uint64_t clusters = (total - dataSector) / spc;
    uint64_t fatEntries = static_cast<uint64_t>(fatSectors) * bps / 4;
    if (clusters > fatEntries - kFirstCluster) clusters = fatEntries - kFirstCluster;
    clusterBytes_ = bps * spc;
    fatOffset_ = static_cast<uint64_t>(reserved) * bps;
    dataOffset_ = dataSector * bps;
    clusterCount_ = static_cast<uint32_t>(clusters);
    rootCluster_ = le32(boot + 44) & kFatMask;
    return clusters > 0 && clusters < kEndOfChain - 1 && clusterBytes_ <= (1u << 20) &&
           blockSize == static_cast<blksize_t>(clusterBytes_) &&
           static_cast<uint64_t>(total) * bps <= deviceBytes && isCluster(rootCluster_);
}

// True for the number of a cluster of the data area.
bool FatVolume::isCluster(uint32_t cluster) const {
    return cluster >= kFirstCluster && cluster < clusterCount_ + kFirstCluster;
}

// The FAT entry of cluster; false when it is no next cluster nor the end of a chain.
bool FatVolume::readFat(uint32_t cluster, uint32_t &next) {
    if (!fat_.read32(device_, fatOffset_ + static_cast<uint64_t>(cluster) * 4, next)) return false;
    next &= kFatMask;
    return next >= kEndOfChain || isCluster(next);
}

bool FatVolume::readChain(uint32_t first, uint8_t *&data, std::size_t &len) {
    data = nullptr;
    len = 0;
    std::size_t limit = kMaxFolderBytes / clusterBytes_ + 1;
    std::size_t clusters = 0;
    for (uint32_t c = first; c < kEndOfChain; ++clusters) {
        if (clusters == limit || !isCluster(c) || !readFat(c, c)) {
            return false;  // too long, looping, or broken
        }
    }
    data = static_cast<uint8_t *>(sys.malloc(clusters * clusterBytes_));
    if (data == nullptr) return false;
    uint32_t c = first;
    for (std::size_t i = 0; i < clusters; ++i) {
        uint64_t at = dataOffset_ + static_cast<uint64_t>(c - kFirstCluster) * clusterBytes_;
        if (sys.pread(device_, data + i * clusterBytes_, clusterBytes_, static_cast<off_t>(at)) !=
                static_cast<ssize_t>(clusterBytes_) ||
            (i + 1 < clusters && !readFat(c, c))) {
            sys.free(data);
            data = nullptr;
            return false;
        }
    }
    len = clusters * clusterBytes_;
    return true;
}

bool FatVolume::chainLengthIs(uint32_t first, uint64_t clusters) {
    if (clusters == 0) return first == 0;
    fat_.drop();  // the FAT read afresh: the file may have grown since the last look
    uint32_t c = first;
    for (uint64_t i = 0; i < clusters; ++i) {
        if (!isCluster(c) || !readFat(c, c)) return false;
    }
    return c >= kEndOfChain;
}

bool FatVolume::folderCluster(const char *path, uint32_t &cluster) {
    cluster = rootCluster_;
    return walkCardPath(path, [&](const char *name) {
        uint8_t *data;
        std::size_t len;
        if (!readChain(cluster, data, len)) return false;
        FatFolderIndex parent;
        bool parsed = parent.parse(data, len);
        sys.free(data);
        const FatEntry *e = parsed ? parent.find(name) : nullptr;
        if (e == nullptr || (e->attributes & kFatFolder) == 0) return false;
        cluster = e->firstCluster;
        return true;
    });
}

}  // namespace dcf
