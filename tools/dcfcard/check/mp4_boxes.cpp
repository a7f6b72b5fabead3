// An MP4 file's top-level boxes against its length.
#include "mp4_boxes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

namespace dcfcard::checking {
namespace {

// The unsigned number of `width` bytes, most significant first.
uint64_t bigEndian(const unsigned char *bytes, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | bytes[i];
    return value;
}

// How many bytes an MP4 file's top-level boxes claim beyond its `length`: 0 when they end within
// it, and for what is no MP4 file (no "ftyp" box first) or cannot be read without changing its
// access time. A power cut during the recording, or the file system's check cutting the file to
// its clusters, leaves a box that claims more than the file holds.
uint64_t bytesBeyondEnd(int fd, uint64_t length) {
    uint64_t at = 0, beyond = 0;
    for (int box = 0; box < 64 && at + 8 <= length; ++box) {
        unsigned char head[16];
        ssize_t n = pread(fd, head, sizeof head, static_cast<off_t>(at));
        if (n < 8 || (box == 0 && std::memcmp(head + 4, "ftyp", 4) != 0)) break;
        uint64_t size = bigEndian(head, 4);
        if (size == 1 && n == 16) size = bigEndian(head + 8, 8);  // a 64-bit size follows
        if (size == 0) break;                                     // the box runs to the end
        if (size < 8) break;                                      // no box: judge nothing
        if (size > length - at) {
            beyond = size - (length - at);
            break;
        }
        at += size;
    }
    return beyond;
}

}  // namespace

FileLook lookAtFile(int folderFd, const char *name, bool readBoxes) {
    FileLook look;
    struct stat st {};
    int fd = readBoxes ? openat(folderFd, name, O_RDONLY | O_CLOEXEC | O_NOATIME | O_NONBLOCK) : -1;
    if (fd >= 0) {
        look.found = fstat(fd, &st) == 0;
    } else {
        look.found = fstatat(folderFd, name, &st, 0) == 0;
    }
    look.length = look.found ? static_cast<uint64_t>(st.st_size) : 0;
    if (fd >= 0 && look.found && S_ISREG(st.st_mode)) {
        // The boxes' heads lie apart: each read wants one block, not the read-ahead of a stream.
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        look.beyond = bytesBeyondEnd(fd, look.length);
    }
    if (fd >= 0) close(fd);
    return look;
}

}  // namespace dcfcard::checking
