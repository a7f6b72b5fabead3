// The names that the direct readings answer for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dcf {

// Names that need no conversion to be found: the characters of recording and short names, with
// no trailing dot (the drivers' look-ups cut trailing dots).
inline bool isPlainName(const char *name) {
    std::size_t len = 0;
    for (const char *p = name; *p != '\0'; ++p, ++len) {
        char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (!plain) return false;
    }
    return len > 0 && name[len - 1] != '.';
}

// The FNV-1a hash under which the folder indexes keep names: from kNameHashSeed, one step per
// byte of the name as the index holds it.
inline constexpr uint64_t kNameHashSeed = 1469598103934665603ull;

// The hash h taken one byte further.
inline uint64_t nameHashStep(uint64_t h, uint8_t byte) {
    return (h ^ byte) * 1099511628211ull;
}

}  // namespace dcf
