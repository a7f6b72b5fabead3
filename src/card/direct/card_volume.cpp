#include "card/direct/card_volume.hpp"

#include <sys/stat.h>

#include "card/direct/card_mount.hpp"
#include "catalogue/layout.hpp"
#include "platform/sys.hpp"

namespace dcf {

bool CardVolume::open() {
    struct stat root;
    if (sys.stat(kRoot, &root) != 0) return false;
    CardMount mount;
    if (!findCardMount(root.st_dev, mount)) return false;
    device = root.st_dev;
    mountId = mount.id;
    exfat = mount.exfat;
    return exfat ? exfatVolume.open(mount.device, root.st_dev, root.st_blksize)
                 : fat.open(mount.device, root.st_dev, root.st_blksize);
}

bool CardVolume::holds(int fd) const {
    struct stat st;
    uint64_t id = 0;
    return sys.fstat(fd, &st) == 0 && st.st_dev == device && mountIdOf(fd, id) && id == mountId;
}

}  // namespace dcf
