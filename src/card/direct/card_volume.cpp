#include "card/direct/card_volume.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <cstring>

#include "card/direct/card_mount.hpp"
#include "catalogue/layout.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

// The options whose effect the reading models, by name ("name" alone, or "name=" for any
// value): those that both drivers list (the kernel's own first: they change only how writes
// and times reach the card), then those of the exFAT driver and of vfat alone.
constexpr const char *kBothOptions[] = {
    "rw",     "ro",     "sync",         "dirsync",    "lazytime", "uid=",    "gid=",
    "fmask=", "dmask=", "allow_utime=", "iocharset=", "errors=",  "discard", "time_offset="};
constexpr const char *kExfatOptions[] = {"keep_last_dots", "sys_tz"};
constexpr const char *kVfatOptions[] = {
    "codepage=",     "shortname=", "check=r",   "check=n",   "usefree", "quiet", "showexec",
    "sys_immutable", "utf8",       "uni_xlate", "nonumtail", "rodir",   "flush", "tz=UTC"};

// True when the option of len characters is one of names.
template <std::size_t N>
bool isOneOf(const char *option, std::size_t len, const char *const (&names)[N]) {
    for (const char *name : names) {
        std::size_t nameLen = std::strlen(name);
        bool valued = name[nameLen - 1] == '=';
        if (valued ? len > nameLen && std::memcmp(option, name, nameLen) == 0
                   : len == nameLen && std::memcmp(option, name, len) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool optionsKeepReading(const char *options, bool exfat) {
    for (const char *at = options; *at != '\0';) {
        std::size_t len = std::strcspn(at, ",");
        bool modelled = isOneOf(at, len, kBothOptions) ||
                        (exfat ? isOneOf(at, len, kExfatOptions) : isOneOf(at, len, kVfatOptions));
        if (!modelled) return false;
        at += len;
        if (*at == ',') ++at;
    }
    return true;
}

bool CardVolume::open() {
    struct stat root;
    if (sys.stat(kRoot, &root) != 0) return false;
    CardMount mount;
    if (!findCardMount(root.st_dev, mount) || !optionsKeepReading(mount.options, mount.exfat)) {
        return false;
    }
    device = root.st_dev;
    mountId = mount.id;
    exfat = mount.exfat;
    return exfat ? exfatVolume.open(mount.device, root.st_dev, root.st_blksize)
                 : fat.open(mount.device, root.st_dev, root.st_blksize);
}

bool CardVolume::holds(int fd) const {
    struct stat st;
    uint64_t id = 0;
    return sys.fstat(fd, &st) == 0 && st.st_dev == device && mountIdOf(fd, id) && id == mountId;
}

}  // namespace dcf
