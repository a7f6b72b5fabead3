#include "card/direct/card_device.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include "platform/sys.hpp"

namespace dcf {

int openCardDevice(const char *device, dev_t cardDevice, uint64_t &deviceBytes) {
    int fd = sys.open(device, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat dev;
    deviceBytes = 0;
    if (sys.fstat(fd, &dev) != 0 || !S_ISBLK(dev.st_mode) || dev.st_rdev != cardDevice ||
        sys.ioctl(fd, BLKGETSIZE64, &deviceBytes) != 0) {
        sys.close(fd);
        return -1;
    }
    return fd;
}

}  // namespace dcf
