// The names that the folder fuzz targets look up: characters of plain names, in either case.
#pragma once

#include <cstdint>
#include <string>

namespace fuzz {

// A character of the plain names that the direct readings answer for.
inline bool isNameChar(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

// s with its ASCII letters in upper case, or in lower case.
inline std::string withCase(std::string s, bool upper) {
    for (char &c : s) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return s;
}

}  // namespace fuzz
