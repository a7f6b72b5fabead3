#include "card/direct/card_mount.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "catalogue/layout.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

constexpr std::size_t kTableBytes = 1 << 18;

// The mount table into a block of kTableBytes (freed by the caller with sys.free), ended by a
// zero byte; null when it cannot be read.
char *readMountTable() {
    int fd = sys.open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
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
    return table;
}

// One line of the table, cut into its fields:
// id parent major:minor root mount-point options [optional...] - type source super-options
struct MountLine {
    char *field[5];  // id, parent, major:minor, root, mount point
    char type[16];
    char source[256];
    char options[512];
};

// Cuts line (changed in place); false for a line of another shape.
bool cutLine(char *line, MountLine &out) {
    char *dash = std::strstr(line, " - ");
    if (dash == nullptr) return false;
    *dash = '\0';
    int n = 0;
    for (char *save = nullptr, *tok = strtok_r(line, " ", &save); tok != nullptr && n < 5;
         tok = strtok_r(nullptr, " ", &save)) {
        out.field[n++] = tok;
    }
    // Options cut short at the buffer's end would hide the rest: such a line is of another shape.
    return n == 5 &&
           std::sscanf(dash + 3, "%15s %255s %511s", out.type, out.source, out.options) == 3 &&
           std::strlen(out.options) < sizeof out.options - 1;
}

}  // namespace

bool mountIdOf(int fd, uint64_t &id) {
    struct statx st;
    if (sys.statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 ||
        (st.stx_mask & STATX_MNT_ID) == 0) {
        return false;
    }
    id = st.stx_mnt_id;
    return true;
}

bool findCardMount(dev_t device, CardMount &mount) {
    char *table = readMountTable();
    if (table == nullptr) return false;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%u:%u", major(device), minor(device));
    // Of several mounts at the root, the one listed last is stacked on the others.
    MountLine visible{};
    bool found = false;
    for (char *line = table; line != nullptr && *line != '\0';) {
        char *end = std::strchr(line, '\n');
        if (end != nullptr) *end = '\0';
        MountLine cut;
        if (cutLine(line, cut) && std::strcmp(cut.field[4], kRoot) == 0) {
            visible = cut;
            found = true;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    char *idEnd = nullptr;
    found = found && std::strcmp(visible.field[2], wanted) == 0 &&
            std::strcmp(visible.field[3], "/") == 0 &&
            (std::strcmp(visible.type, "vfat") == 0 || std::strcmp(visible.type, "exfat") == 0) &&
            std::strchr(visible.source, '\\') == nullptr;
    if (found) {
        mount.exfat = std::strcmp(visible.type, "exfat") == 0;
        mount.id = std::strtoull(visible.field[0], &idEnd, 10);
        found = idEnd != visible.field[0] && *idEnd == '\0';
        std::memcpy(mount.device, visible.source, std::strlen(visible.source) + 1);
        std::memcpy(mount.options, visible.options, std::strlen(visible.options) + 1);
    }
    sys.free(table);
    return found;
}

}  // namespace dcf
