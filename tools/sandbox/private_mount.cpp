/*
 * Moves the calling process into its own mount namespace and covers /mnt with a fresh tmpfs there,
 * reporting the step that stopped it.
 */
#include "private_mount.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

namespace dcfsandbox {
namespace {

std::string mountNamespace() {
    char buf[128] = {};
    ssize_t n = readlink("/proc/self/ns/mnt", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

bool writeProc(const char *file, const std::string &text) {
    int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

Outcome failed(const char *step, int error) {
    return {false, step, error};
}

}  // namespace

Outcome enterPrivateMnt(const char *tag, const char *mntSize, unsigned long flags) {
    std::string before = mountNamespace();
    // Read before unshare: in a new user namespace without maps, both ids would read as the
    // overflow id.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWNS | (uid != 0 ? CLONE_NEWUSER : 0)) != 0) return failed("unshare", errno);
    if (uid != 0) {
        // The kernel refuses an unprivileged gid_map write until setgroups is denied.
        writeProc("/proc/self/setgroups", "deny");
        // Uid 1000 gives "0 1000 1": root inside is user 1000 outside, for one id.
        if (!writeProc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeProc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return failed("writing the user namespace maps", errno);
        }
    }
    // An empty first reading also stops here, since no change could be proved.
    if (before.empty() || mountNamespace() == before) return failed("mount namespace unchanged", 0);
    // Under shared propagation, the tmpfs mounted next would otherwise also appear on the
    // machine's /mnt.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failed("making / private", errno);
    }
    std::string options = std::string("size=") + mntSize + ",mode=0755";
    if (mount(tag, "/mnt", "tmpfs", flags, options.c_str()) != 0) {
        return failed("mounting a tmpfs on /mnt", errno);
    }
    return {true, {}, 0};
}

}  // namespace dcfsandbox
