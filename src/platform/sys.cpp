#include "platform/sys.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dcf {
namespace {

int realStat(const char *path, struct stat *st) {
    return ::stat(path, st);
}
int realOpen(const char *path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
int realRenameat2(int oldDir, const char *oldPath, int newDir, const char *newPath,
                  unsigned flags) {
    return static_cast<int>(::syscall(SYS_renameat2, oldDir, oldPath, newDir, newPath, flags));
}
// Changes the mode of the file itself, never of what a symbolic link points at: a link fails.
int realChmod(const char *path, mode_t mode) {
    return ::fchmodat(AT_FDCWD, path, mode, AT_SYMLINK_NOFOLLOW);
}
int realIoctl(int fd, unsigned long request, void *arg) {
    return ::ioctl(fd, request, arg);
}
int realFallocate(int fd, int mode, off_t offset, off_t len) {
    return ::fallocate(fd, mode, offset, len);
}
void realSync() {
    ::sync();
}
void *realMalloc(std::size_t size) {
    return std::malloc(size);
}
void realFree(void *block) {
    std::free(block);
}

constexpr Syscalls kDefaults = {
    ::opendir, ::readdir,     ::closedir, realStat, ::fstatat, ::access,   ::mkdir,  realOpen,
    ::close,   realRenameat2, ::rename,   ::unlink, realChmod, ::fchmod,   ::fstat,  realSync,
    ::statfs,  realFallocate, realIoctl,  ::fdopen, ::fclose,  realMalloc, realFree,
};

constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE

}  // namespace

Syscalls sys = kDefaults;

void restoreSyscalls() {
    sys = kDefaults;
}

int renameNoReplace(const char *oldPath, const char *newPath) {
    if (std::strcmp(oldPath, newPath) == 0) return 0;
    if (sys.renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, kRenameNoReplace) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // The file system does not know the flag: check, then rename. Between the two calls another
    // process could create newPath; nothing in the library does.
    if (sys.access(newPath, F_OK) == 0) {
        errno = EEXIST;
        return -1;
    }
    return sys.rename(oldPath, newPath);
}

}  // namespace dcf
