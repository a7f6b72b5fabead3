#include "card/direct/exfat_folder_reading.hpp"

#include <cstring>

#include "platform/sys.hpp"

namespace dcf {

bool ExfatFolderReading::read(const char *path) {
    uint8_t *data;
    std::size_t len;
    ExfatFolder folder;
    if (!card_.exfatVolume.folderAt(path, folder) ||
        !card_.exfatVolume.readFolder(folder, data, len)) {
        return false;
    }
    bool parsed = index_.parse(data, len, card_.exfatVolume.upcase());
    sys.free(data);
    return parsed;
}

// True when cluster is known to be another's: where a file of the folder being read begins, or,
// read once per mount when a file first needs it, where any file or folder of the card begins
// or a folder's entries lie.
bool ExfatFolderReading::ownedByAnother(uint32_t cluster) {
    if (index_.holdsStartOf(cluster)) return true;
    if (owners_ == Owners::Unread) {
        owners_ = knownOwners_.read(card_.exfatVolume) ? Owners::Read : Owners::Unknown;
    }
    return owners_ == Owners::Read && knownOwners_.owned(cluster);
}

// True when the clusters of the file of entry may hold more than clusters now, as the driver
// holds them (its changes not yet written back included). A file in one run of clusters grows
// into the cluster after its run where that one is free, and the driver gives it a FAT chain
// where it is not, whose first new link is the FAT entry of the run's last cluster. A file along
// the FAT grows its chain. (Growth within the last cluster shows nowhere but in the inode, as on
// FAT32.)
bool ExfatFolderReading::grown(const ExfatEntry &entry, uint64_t clusters) {
    if (clusters == 0) return false;
    ExfatVolume &volume = card_.exfatVolume;
    if (!entry.noFatChain) return !volume.chainLengthIs(entry.firstCluster, clusters);
    uint64_t after = entry.firstCluster + clusters;
    if (after > UINT32_MAX) return true;
    uint32_t next = static_cast<uint32_t>(after);
    // The cluster after the run is not the file's: past the heap, another's, or free.
    bool nextElsewhere = !volume.isCluster(next) || ownedByAnother(next) || volume.isFree(next);
    return !nextElsewhere || !volume.endsHere(next - 1);
}

// True for the entry set of name when it is a plain file whose length is all written (valid and
// data length agree), on a cluster of the heap where it has any (else the driver takes its length
// as 0), and not grown since its folder was read: the driver gives its status from those fields
// alone (it keeps no reservation beyond the length).
bool ExfatFolderReading::found(const char *name, FoundEntry &found) {
    const ExfatEntry *entry = index_.find(name);
    if (entry == nullptr || (entry->attributes & kExfatFolder) != 0 ||
        entry->validLength != entry->dataLength ||
        (entry->validLength != 0 && !card_.exfatVolume.isCluster(entry->firstCluster))) {
        return false;
    }
    found.size = entry->validLength;
    found.clusters = card_.clustersOf(entry->validLength);
    found.readOnly = (entry->attributes & kExfatReadOnly) != 0;
    std::memset(found.extension, 0, sizeof found.extension);
    return !grown(*entry, found.clusters);
}

}  // namespace dcf
