// The one seam between the library and the platform: every file-system call, the allocator and
// the FAT attribute ioctl go through this table. It defaults to the real calls; a test replaces
// one entry to make that one call fail. Internal: not exported, not in DCF.h.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>

namespace dcf {

struct Syscalls {
    DIR *(*opendir)(const char *path);
    struct dirent *(*readdir)(DIR *dir);
    int (*closedir)(DIR *dir);
    int (*stat)(const char *path, struct stat *st);  // follows links
    int (*fstatat)(int dirFd, const char *name, struct stat *st, int flags);
    int (*access)(const char *path, int how);
    int (*mkdir)(const char *path, mode_t mode);
    int (*open)(const char *path, int flags, mode_t mode);
    int (*close)(int fd);
    // rename(2) that never replaces an existing target; see renameNoReplace().
    int (*renameat2)(int oldDir, const char *oldPath, int newDir, const char *newPath,
                     unsigned flags);
    int (*renameat)(int oldDir, const char *oldName, int newDir, const char *newName);
    int (*unlink)(const char *path);
    int (*unlinkat)(int dirFd, const char *name, int flags);
    DIR *(*fdopendir)(int dirFd);
    int (*fchmod)(int fd, mode_t mode);
    int (*fstat)(int fd, struct stat *st);
    void (*sync)();
    int (*fsync)(int fd);
    int (*statfs)(const char *path, struct statfs *st);
    int (*fstatfs)(int fd, struct statfs *st);
    int (*fallocate)(int fd, int mode, off_t offset, off_t len);
    int (*ftruncate)(int fd, off_t length);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    FILE *(*fdopen)(int fd, const char *mode);
    int (*fclose)(FILE *stream);
    void *(*malloc)(std::size_t size);
    void (*free)(void *block);
    // Reads of the card's block device (never written) and of the mount table.
    ssize_t (*pread)(int fd, void *buf, std::size_t count, off_t offset);
    int (*syncfs)(int fd);
    // The mount id of a folder read from the card's block device.
    int (*statx)(int dirFd, const char *path, int flags, unsigned mask, struct statx *st);
};

// Flags that open a file on the card as itself: never what a symbolic link there names (the open
// fails on a link), never waiting on a FIFO, never taking a terminal. Add the access mode.
inline constexpr int kOpenFileItself = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The live table. Tests may overwrite single entries; restoreSyscalls() puts the defaults back.
extern Syscalls sys;
void restoreSyscalls();

// Renames oldPath to newPath without ever replacing an existing newPath. A path renamed onto
// itself succeeds without a call. Returns 0 or -1 with errno set (EEXIST when newPath exists).
int renameNoReplace(const char *oldPath, const char *newPath);
// renameNoReplace of two names in the folder open as dirFd.
int renameNoReplaceAt(int dirFd, const char *oldName, const char *newName);

// Writes back the one file system that holds path (syncfs on a descriptor of it), not every file
// system of the machine as sync does; 0, or -1 with errno.
int syncFileSystemOf(const char *path);

// What an existence test found. Only ENOENT says that nothing is there: a card that cannot
// answer (EIO, EACCES) is never taken for one without the file. Unknown leaves errno set.
enum class Presence { Present, Absent, Unknown };
// Whether a file is at path, links followed: a dangling link is Absent.
Presence presenceOf(const char *path);
// Whether anything bears the name path, a link itself included: a dangling link is Present.
Presence namePresenceOf(const char *path);

}  // namespace dcf
