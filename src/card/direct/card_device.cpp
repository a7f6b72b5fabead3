#include "card/direct/card_device.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include "card/direct/little_endian.hpp"
#include "platform/sys.hpp"

namespace dcf {

int openCardDevice(const char *device, dev_t cardDevice, uint64_t &deviceBytes,
                   uint8_t (&boot)[kBootSectorBytes]) {
    // A removable device may wait for its medium at the open: without O_NONBLOCK a card that
    // went away would hold up the mount there instead of failing it (reads do not change).
    int fd = sys.open(device, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat dev;
    deviceBytes = 0;
    if (sys.fstat(fd, &dev) != 0 || !S_ISBLK(dev.st_mode) || dev.st_rdev != cardDevice ||
        sys.ioctl(fd, BLKGETSIZE64, &deviceBytes) != 0 ||
        sys.pread(fd, boot, sizeof boot, 0) != static_cast<ssize_t>(sizeof boot)) {
        sys.close(fd);
        return -1;
    }
    return fd;
}

bool DeviceBlockCache::read32(int device, uint64_t at, uint32_t &value) {
    if (at % 4 != 0) return false;
    // Byte 5000 lies in block 4096, at offset 904.
    uint64_t block = at & ~static_cast<uint64_t>(kBlockBytes - 1);
    if (block != blockAt_) {
        if (sys.pread(device, block_, kBlockBytes, static_cast<off_t>(block)) !=
            static_cast<ssize_t>(kBlockBytes)) {
            // A failed read may have overwritten part of block_, so its old number must not match
            // again.
            blockAt_ = UINT64_MAX;
            return false;
        }
        blockAt_ = block;
    }
    value = le32(block_ + (at - block));
    return true;
}

}  // namespace dcf
