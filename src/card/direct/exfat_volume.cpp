#include "card/direct/exfat_volume.hpp"

#include <cstring>

#include "card/direct/card_device.hpp"
#include "card/direct/card_path.hpp"
#include "card/direct/little_endian.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

constexpr std::size_t kEntryBytes = 32;
// The largest folder read here: 524,288 entries, some 130,000 recordings.
constexpr std::size_t kMaxFolderBytes = 16u << 20;
constexpr uint32_t kBadCluster = 0xFFFFFFF7;  // the driver ends a chain above this
constexpr uint32_t kFirstCluster = 2;
constexpr uint8_t kBitmapEntry = 0x81;
constexpr uint8_t kUpcaseEntry = 0x82;

// The 32-bit rotating sum of the up-case table's bytes.
uint32_t tableSum(uint32_t sum, const uint8_t *bytes, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) sum = ((sum & 1) << 31 | sum >> 1) + bytes[i];
    return sum;
}

}  // namespace

ExfatVolume::~ExfatVolume() {
    if (device_ >= 0) sys.close(device_);
    sys.free(upcase_);
}

bool ExfatVolume::open(const char *device, dev_t cardDevice, blksize_t blockSize) {
    uint64_t deviceBytes;
    uint8_t boot[kBootSectorBytes];
    device_ = openCardDevice(device, cardDevice, deviceBytes, boot);
    return device_ >= 0 && readGeometry(boot, deviceBytes, blockSize) && readRootEntries();
}

bool ExfatVolume::markedDirty() {
    constexpr off_t kVolumeFlags = 106;
    constexpr uint8_t kVolumeDirty = 0x02;
    uint8_t flags;
    return sys.pread(device_, &flags, 1, kVolumeFlags) != 1 || (flags & kVolumeDirty) != 0;
}

// The geometry of the boot sector as the driver checks and takes it; true when it is exFAT and
// agrees with the device's length and the cluster size that the driver's status calls report.
bool ExfatVolume::readGeometry(const uint8_t *boot, uint64_t deviceBytes, blksize_t blockSize) {
    if (std::memcmp(boot + 3, "EXFAT   ", 8) != 0 || le16(boot + 510) != 0xAA55) return false;
    for (int i = 11; i < 64; ++i) {
        if (boot[i] != 0) return false;  // the driver mounts none with these bytes set
    }
    uint8_t fats = boot[110];
    uint8_t sectorBits = boot[108];
    uint8_t clusterBits = boot[109];
    if ((fats != 1 && fats != 2) || sectorBits < 9 || sectorBits > 12 ||
        clusterBits > 25 - sectorBits) {
        return false;
    }
    uint64_t volumeSectors = le64(boot + 72);
    uint64_t fatSector = le32(boot + 80);
    uint64_t fatSectors = le32(boot + 84);
    uint64_t heapSector = le32(boot + 88);
    uint64_t clusters = le32(boot + 92);
    sectorBytes_ = 1u << sectorBits;
    clusterBytes_ = sectorBytes_ << clusterBits;
    // The driver's own checks of the FAT's length and place, then the volume within the device.
    if ((fatSectors << sectorBits) < (clusters + kFirstCluster) * 4 ||
        heapSector < fatSector + fatSectors * fats || clusters == 0 ||
        clusters >= kBadCluster - kFirstCluster ||
        (heapSector << sectorBits) + clusters * clusterBytes_ > (volumeSectors << sectorBits) ||
        (volumeSectors << sectorBits) > deviceBytes) {
        return false;
    }
    fatOffset_ = fatSector << sectorBits;
    heapOffset_ = heapSector << sectorBits;
    clusterCount_ = static_cast<uint32_t>(clusters);
    rootCluster_ = le32(boot + 96);
    return blockSize == static_cast<blksize_t>(clusterBytes_) && isCluster(rootCluster_);
}

// Finds the allocation bitmap and the up-case table as the driver does: the first entry of each
// in the root's first cluster, before its first entry never used (the driver takes the first
// bitmap whose flags name the first FAT). False when either is missing or cannot be taken.
bool ExfatVolume::readRootEntries() {
    uint8_t *root = static_cast<uint8_t *>(sys.malloc(clusterBytes_));
    if (root == nullptr || !readClusters(rootCluster_, 1, true, root)) {
        sys.free(root);
        return false;
    }
    const uint8_t *bitmap = nullptr;
    const uint8_t *upcase = nullptr;
    for (std::size_t at = 0; at < clusterBytes_ && root[at] != 0; at += kEntryBytes) {
        const uint8_t *e = root + at;
        if (e[0] == kBitmapEntry && (e[1] & 1) == 0 && bitmap == nullptr) bitmap = e;
        if (e[0] == kUpcaseEntry && upcase == nullptr) upcase = e;
    }
    bool taken = bitmap != nullptr && upcase != nullptr && isCluster(le32(bitmap + 20));
    if (taken) {
        bitmapOffset_ = heapOffset_ + (le32(bitmap + 20) - kFirstCluster) * uint64_t{clusterBytes_};
        bitmapBytes_ = le64(bitmap + 24);
        taken =
            bitmapBytes_ >= (clusterCount_ + 7) / 8 &&
            bitmapOffset_ + bitmapBytes_ <= heapOffset_ + uint64_t{clusterCount_} * clusterBytes_;
    }
    taken = taken && readUpcase(upcase);
    sys.free(root);
    return taken;
}

// Loads the up-case table of the root's entry as the driver does: its sectors read one after
// the other from its first cluster, each up to where the table is complete, the table compressed
// (0xFFFF and a count: that many characters unchanged). True when the driver takes the table as
// it is; one that it would replace by its own default is not known here.
bool ExfatVolume::readUpcase(const uint8_t *entry) {
    uint32_t expected = le32(entry + 4);
    uint32_t first = le32(entry + 20);
    uint64_t size = le64(entry + 24);
    uint64_t sectors = size == 0 ? 0 : (size - 1) / sectorBytes_ + 1;
    if (!isCluster(first) || sectors * sectorBytes_ > 4 * kExfatUpcaseChars ||
        heapOffset_ + (first - kFirstCluster) * uint64_t{clusterBytes_} + sectors * sectorBytes_ >
            heapOffset_ + uint64_t{clusterCount_} * clusterBytes_) {
        return false;
    }
    upcase_ = static_cast<uint16_t *>(sys.malloc(kExfatUpcaseChars * sizeof(uint16_t)));
    if (upcase_ == nullptr) return false;
    std::memset(upcase_, 0, kExfatUpcaseChars * sizeof(uint16_t));
    uint8_t sector[4096];
    uint64_t at = heapOffset_ + (first - kFirstCluster) * uint64_t{clusterBytes_};
    uint32_t index = 0;
    uint32_t sum = 0;
    bool skip = false;
    for (uint64_t s = 0; s < sectors; ++s, at += sectorBytes_) {
        if (sys.pread(device_, sector, sectorBytes_, static_cast<off_t>(at)) !=
            static_cast<ssize_t>(sectorBytes_)) {
            return false;
        }
        std::size_t i = 0;
        for (; i < sectorBytes_ && index <= 0xFFFF; i += 2) {
            uint16_t c = le16(sector + i);
            if (skip) {
                index += c;
                skip = false;
            } else if (c == index) {
                ++index;
            } else if (c == 0xFFFF) {
                skip = true;
            } else {
                upcase_[index++] = c;
            }
        }
        sum = tableSum(sum, sector, i);
    }
    return index >= 0xFFFF && sum == expected;
}

bool ExfatVolume::isCluster(uint32_t cluster) const {
    return cluster >= kFirstCluster && cluster - kFirstCluster < clusterCount_;
}

// The FAT entry of cluster (next: kBadCluster where it cannot be read); false when it is no
// next cluster nor the end of a chain.
bool ExfatVolume::readFat(uint32_t cluster, uint32_t &next) {
    next = kBadCluster;
    if (!fat_.read32(device_, fatOffset_ + static_cast<uint64_t>(cluster) * 4, next)) return false;
    return next > kBadCluster || isCluster(next);
}

// The bit of cluster in the allocation bitmap into inUse; false when it is no cluster of the
// heap or its bit cannot be read.
bool ExfatVolume::readBitmap(uint32_t cluster, bool &inUse) {
    if (!isCluster(cluster)) return false;
    uint8_t byte;
    uint64_t at = bitmapOffset_ + (cluster - kFirstCluster) / 8;
    if (sys.pread(device_, &byte, 1, static_cast<off_t>(at)) != 1) return false;
    inUse = (byte & (1u << ((cluster - kFirstCluster) % 8))) != 0;
    return true;
}

bool ExfatVolume::isFree(uint32_t cluster) {
    bool inUse = true;
    return readBitmap(cluster, inUse) && !inUse;
}

bool ExfatVolume::isInUse(uint32_t cluster) {
    bool inUse = false;
    return readBitmap(cluster, inUse) && inUse;
}

bool ExfatVolume::inUse(uint32_t cluster, bool fresh) {
    if (!isCluster(cluster)) return false;
    if (fresh) bitmap_.drop();
    uint32_t bit = cluster - kFirstCluster;
    uint32_t word = 0;
    // The bitmap begins on a cluster: its 32-bit words are aligned on the device.
    return bitmap_.read32(device_, bitmapOffset_ + bit / 32 * 4, word) &&
           (word >> (bit % 32) & 1) != 0;
}

bool ExfatVolume::endsHere(uint32_t cluster) {
    fat_.drop();  // the FAT read afresh: the file may have grown since the last look
    uint32_t next = 0;
    bool read = readFat(cluster, next);
    return next == 0 || (read && next > kBadCluster);
}

bool ExfatVolume::chainLengthIs(uint32_t first, uint64_t clusters) {
    fat_.drop();
    uint32_t c = first;
    for (uint64_t i = 0; i < clusters; ++i) {
        if (!isCluster(c) || !readFat(c, c)) return false;
    }
    return c > kBadCluster;
}

// Reads count clusters from first: one after the other, or along the FAT.
bool ExfatVolume::readClusters(uint32_t first, std::size_t count, bool contiguous, uint8_t *data) {
    uint8_t *into = data;
    return forEachCluster(first, count, contiguous, [&](uint32_t c) {
        uint64_t at = heapOffset_ + static_cast<uint64_t>(c - kFirstCluster) * clusterBytes_;
        bool read = sys.pread(device_, into, clusterBytes_, static_cast<off_t>(at)) ==
                    static_cast<ssize_t>(clusterBytes_);
        into += clusterBytes_;
        return read;
    });
}

bool ExfatVolume::readFolder(const ExfatFolder &folder, uint8_t *&data, std::size_t &len) {
    data = nullptr;
    len = 0;
    std::size_t limit = kMaxFolderBytes / clusterBytes_ + 1;
    std::size_t clusters = 0;
    if (folder.noFatChain) {
        // The driver reads as many clusters as the folder's length holds, one after the other.
        if (folder.bytes == 0 || folder.bytes % clusterBytes_ != 0 ||
            folder.bytes / clusterBytes_ >= limit) {
            return false;
        }
        clusters = static_cast<std::size_t>(folder.bytes / clusterBytes_);
    } else {
        // The driver follows the FAT to the chain's end, whatever the folder's length says.
        for (uint32_t c = folder.firstCluster; c <= kBadCluster; ++clusters) {
            if (clusters == limit || !isCluster(c) || !readFat(c, c)) return false;
        }
    }
    data = static_cast<uint8_t *>(sys.malloc(clusters * clusterBytes_));
    if (data == nullptr) return false;
    if (!readClusters(folder.firstCluster, clusters, folder.noFatChain, data)) {
        sys.free(data);
        data = nullptr;
        return false;
    }
    len = clusters * clusterBytes_;
    return true;
}

bool ExfatVolume::folderOf(const ExfatEntry &entry, ExfatFolder &folder) const {
    if ((entry.attributes & kExfatFolder) == 0 || entry.validLength != entry.dataLength ||
        entry.validLength == 0 || !isCluster(entry.firstCluster)) {
        return false;
    }
    folder = ExfatFolder{entry.firstCluster, entry.validLength, entry.noFatChain};
    return true;
}

bool ExfatVolume::folderAt(const char *path, ExfatFolder &folder) {
    folder = rootFolder();
    return walkCardPath(path, [&](const char *name) {
        uint8_t *data;
        std::size_t len;
        if (!readFolder(folder, data, len)) return false;
        ExfatFolderIndex parent;
        bool parsed = parent.parse(data, len, upcase_);
        const ExfatEntry *e = parsed ? parent.find(name) : nullptr;
        bool isFolder = e != nullptr && folderOf(*e, folder);
        sys.free(data);
        return isFolder;
    });
}

}  // namespace dcf
