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
    .rename = ::rename,
    .unlink = ::unlink,
    .fchmod = ::fchmod,
    .fstat = ::fstat,
    .sync = realSync,
    .statfs = ::statfs,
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
    .fsync = ::fsync,
    .fstatfs = ::fstatfs,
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
    // process could create newPath; nothing in the library does. Whatever bears the name counts,
    // a dangling link too, and a name the card cannot tell about is not taken for a free one.
    Presence target = namePresenceOf(newPath);
    if (target == Presence::Absent) return sys.rename(oldPath, newPath);
    if (target == Presence::Present) errno = EEXIST;
    return -1;
}

Presence presenceOf(const char *path) {
    if (sys.access(path, F_OK) == 0) return Presence::Present;
    return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

Presence namePresenceOf(const char *path) {
    struct stat st;
    if (sys.fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0) return Presence::Present;
    return errno == ENOENT ? Presence::Absent : Presence::Unknown;
}

}  // namespace dcf
