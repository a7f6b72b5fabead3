// The folders of a path on the card, one after the other, as a direct reading follows them.
#pragma once

#include <cstddef>
#include <cstring>

#include "catalogue/layout.hpp"

namespace dcf {

// Calls step(name) for each folder name of path below the card's root, from the root down;
// false when path does not lie below the root, a name is longer than 255 bytes, or a step
// fails.
template <class Step>
bool walkCardPath(const char *path, Step &&step) {
    if (std::strncmp(path, kRootSlash, kRootSlashLen) != 0) return false;
    char component[256];
    for (const char *p = path + kRootSlashLen; *p != '\0';) {
        const char *slash = std::strchr(p, '/');
        std::size_t n = slash != nullptr ? static_cast<std::size_t>(slash - p) : std::strlen(p);
        if (n == 0 || n >= sizeof component) return false;
        std::memcpy(component, p, n);
        component[n] = '\0';
        if (!step(static_cast<const char *>(component))) return false;
        p += n;
        while (*p == '/') ++p;
    }
    return true;
}

}  // namespace dcf
