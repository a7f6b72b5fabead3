#include "card/debris.hpp"

#include <cstring>

#include "DCF.h"
#include "catalogue/layout.hpp"
#include "platform/sys.hpp"

namespace dcf {

bool isSetAsideName(const char *name) {
    return std::strncmp(name, kSetAsidePrefix, kSetAsidePrefixLen) == 0;
}

int setAside(const char *path, std::span<char> out) {
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr || !formatPath(out, "%.*s/%s%s", static_cast<int>(slash - path), path,
                                        kSetAsidePrefix, slash + 1)) {
        out[0] = '\0';
        return -1;
    }
    return renameNoReplace(path, out.data());
}

bool DebrisReclaim::mayReclaim(const char *path, bool removable) {
    return removable || chains_.debrisVerdictOf(path) == ChainVerdict::Agrees;
}

}  // namespace dcf
