#include "card/direct/card_mount.hpp"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>

#include "catalogue/layout.hpp"
#include "platform/sys.hpp"

namespace dcf {

// The device of the file system mounted at the root, from the mount table: the whole file
// system (its root mounted, no bind of a folder), of type vfat, with inode numbers that
// readdir makes up afresh for entries not in memory (not with nfs=nostale_ro).
bool cardDeviceName(dev_t device, char *out, std::size_t outLen) {
    int fd = sys.open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    static constexpr std::size_t kTableBytes = 1 << 18;
    char *table = static_cast<char *>(sys.malloc(kTableBytes));
    std::size_t used = 0;
    if (table != nullptr) {
        ssize_t n;
        while (used < kTableBytes - 1 && (n = sys.pread(fd, table + used, kTableBytes - 1 - used,
                                                        static_cast<off_t>(used))) > 0) {
            used += static_cast<std::size_t>(n);
        }
        table[used] = '\0';
    }
    sys.close(fd);
    if (table == nullptr) return false;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%u:%u", major(device), minor(device));
    bool found = false;
    for (char *line = table; line != nullptr && *line != '\0';) {
        char *end = std::strchr(line, '\n');
        if (end != nullptr) *end = '\0';
        // id parent major:minor root mount-point options [optional...] - type source super
        char *dash = std::strstr(line, " - ");
        char *field[5] = {};
        int n = 0;
        if (dash != nullptr) {
            *dash = '\0';
            for (char *save = nullptr, *tok = strtok_r(line, " ", &save); tok != nullptr && n < 5;
                 tok = strtok_r(nullptr, " ", &save)) {
                field[n++] = tok;
            }
        }
        char type[16], source[256], super[1024];
        if (n == 5 && std::strcmp(field[2], wanted) == 0 && std::strcmp(field[3], "/") == 0 &&
            std::strcmp(field[4], kRoot) == 0 &&
            std::sscanf(dash + 3, "%15s %255s %1023s", type, source, super) == 3 &&
            std::strcmp(type, "vfat") == 0 && std::strstr(super, "nfs=nostale_ro") == nullptr &&
            std::strchr(source, '\\') == nullptr && std::strlen(source) < outLen) {
            std::memcpy(out, source, std::strlen(source) + 1);
            found = true;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    sys.free(table);
    return found;
}

}  // namespace dcf
