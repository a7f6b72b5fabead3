/*
 * Finds one file's attributes by way of its parent folder: the file's mount is checked first, then
 * the folder is read from the device, indexed, and searched for the last name of the path.
 */
#include "card/direct/exfat_file_entry.hpp"

#include <sys/stat.h>

#include <cstring>

#include "DCF.h"
#include "card/direct/card_mount.hpp"
#include "card/direct/exfat_folder_index.hpp"
#include "card/direct/exfat_volume.hpp"
#include "catalogue/layout.hpp"
#include "platform/sys.hpp"

namespace dcf {

bool exfatAttributesOnCard(const char *path, int fd, uint16_t &attributes) {
    struct stat root;
    struct stat file;
    CardMount mount;
    uint64_t fileMount = 0;
    if (sys.stat(kRoot, &root) != 0 || sys.fstat(fd, &file) != 0 || file.st_dev != root.st_dev ||
        !findCardMount(root.st_dev, mount) || !mount.exfat || !mountIdOf(fd, fileMount) ||
        fileMount != mount.id) {
        return false;
    }
    const char *slash = std::strrchr(path, '/');
    std::size_t folderLen = slash != nullptr ? static_cast<std::size_t>(slash - path) : 0;
    char folderPath[DCF_PATH_LEN];
    // Refuses a path without a slash or with its only slash in front, so slash is not null where
    // the name after it is looked up.
    if (folderLen == 0 || folderLen >= sizeof folderPath) return false;
    std::memcpy(folderPath, path, folderLen);
    folderPath[folderLen] = '\0';

    ExfatVolume volume;
    ExfatFolder folder;
    uint8_t *data;
    std::size_t len;
    if (!volume.open(mount.device, root.st_dev, root.st_blksize) ||
        !volume.folderAt(folderPath, folder) || !volume.readFolder(folder, data, len)) {
        return false;
    }
    ExfatFolderIndex index;
    const ExfatEntry *entry =
        index.parse(data, len, volume.upcase()) ? index.find(slash + 1) : nullptr;
    if (entry != nullptr) attributes = entry->attributes;
    // entry points into the index's own array, so it outlives data.
    sys.free(data);
    return entry != nullptr;
}

}  // namespace dcf
