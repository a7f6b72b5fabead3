#include "card/direct/fat_folder_reading.hpp"

#include <cstring>

#include "platform/sys.hpp"

namespace dcf {

bool FatFolderReading::read(const char *path) {
    uint8_t *data;
    std::size_t len;
    uint32_t cluster;
    if (!card_.fat.folderCluster(path, cluster) || !card_.fat.readChain(cluster, data, len)) {
        return false;
    }
    bool parsed = index_.parse(data, len);
    sys.free(data);
    return parsed;
}

// True for the entry of name when it is a plain file whose chain of clusters is as long as its
// length: its inode, read afresh or in memory, holds no more (a keep-size reservation of an inode
// in memory, or growth since the entry was written, shows as a longer chain; the FAT is read as
// the driver holds it now).
bool FatFolderReading::found(const char *name, FoundEntry &found) {
    const FatEntry *entry = index_.find(name);
    if (entry == nullptr || (entry->attributes & (kFatFolder | kFatVolume)) != 0) return false;
    found.size = entry->size;
    found.clusters = card_.clustersOf(entry->size);
    found.readOnly = (entry->attributes & kFatReadOnly) != 0;
    std::memcpy(found.extension, entry->extension, sizeof found.extension);
    return card_.fat.chainLengthIs(entry->firstCluster, found.clusters);
}

}  // namespace dcf
