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

// By name: two entries of one type could otherwise swap unnoticed.
constexpr Syscalls kDefaults = {
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .stat = realStat,
    .fstatat = ::fstatat,
    .access = ::access,
    .mkdir = ::mkdir,
    .open = realOpen,
    .close = ::close,
    .renameat2 = realRenameat2,
    .renameat = ::renameat,
    .unlink = ::unlink,
    .unlinkat = ::unlinkat,
    .fdopendir = ::fdopendir,
    .fchmod = ::fchmod,
    .fstat = ::fstat,
    .sync = realSync,
    .fsync = ::fsync,
    .statfs = ::statfs,
    .fstatfs = ::fstatfs,
    .fallocate = realFallocate,
    .ftruncate = ::ftruncate,
    .ioctl = realIoctl,
    .fdopen = ::fdopen,
    .fclose = ::fclose,
    .malloc = realMalloc,
    .free = realFree,
    .pread = ::pread,
    .syncfs = ::syncfs,
    .statx = ::statx,
};

constexpr unsigned kRenameNoReplace = 1;  // RENAME_NOREPLACE

}  // namespace

Syscalls sys = kDefaults;

void restoreSyscalls() {
    sys = kDefaults;
}

namespace {

// Whether anything bears name in the folder dirFd, a link itself included.
Presence namePresenceAt(int dirFd, const char *name) {
    struct stat st;
    if (sys.fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return Presence::Present;
    return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

}  // namespace

int renameNoReplaceAt(int dirFd, const char *oldName, const char *newName) {
    if (std::strcmp(oldName, newName) == 0) return 0;
    if (sys.renameat2(dirFd, oldName, dirFd, newName, kRenameNoReplace) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // The file system does not know the flag: check, then rename. Between the two calls another
    // process could create newName; nothing in the library does. Whatever bears the name counts,
    // a dangling link too, and a name the card cannot tell about is not taken for a free one.
    Presence target = namePresenceAt(dirFd, newName);
    if (target == Presence::Absent) return sys.renameat(dirFd, oldName, dirFd, newName);
    if (target == Presence::Present) errno = EEXIST;
    return -1;
}

int syncFileSystemOf(const char *path) {
    int fd = sys.open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int ret = sys.syncfs(fd);
    int error = errno;
    sys.close(fd);
    errno = error;
    return ret;
}

int renameNoReplace(const char *oldPath, const char *newPath) {
    return renameNoReplaceAt(AT_FDCWD, oldPath, newPath);
}

Presence presenceOf(const char *path) {
    if (sys.access(path, F_OK) == 0) return Presence::Present;
    return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

Presence namePresenceOf(const char *path) {
    return namePresenceAt(AT_FDCWD, path);
}

}  // namespace dcf
