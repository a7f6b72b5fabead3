/*
 * Turns recording names and card paths into fields, table indexes and time keys, and rewrites
 * strings in place. A name passes the cheap shape test, then the full parse, and isRecordingName
 * then holds the parsed fields against the category's table entry. splitPath cuts a full path into
 * parts of the kind findDb and findCam look up, each by a linear search of g_sDB. Both replacement
 * entry points share replaceCore, which does no bounds check; replaceAll measures the result
 * first.
 */
#include "catalogue/name.hpp"

#include <cctype>
#include <climits>
#include <cstring>

#include "DCF.h"
#include "catalogue/layout.hpp"
#include "catalogue/table.hpp"

namespace dcf {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
// A blank in the process's locale. A letter or digit of ASCII is none in any locale (no locale
// may class them as space), which spares the locale's look-up for nearly every character of a
// recording's name.
bool isBlank(char c) {
    // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range test covers both cases.
    if (isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return false;
    // The cast is needed because isspace is undefined for a negative char other than EOF.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Reads exactly width digits at *p.
bool readDigits(const char *&p, int width, int &value) {
    value = 0;
    for (int i = 0; i < width; ++i, ++p) {
        // The terminator is no digit, so a short string stops here and is not read past its end.
        if (!isDigit(*p)) return false;
        value = value * 10 + (*p - '0');
    }
    return true;
}

// Steps past the character even on a mismatch, perhaps beyond the terminator, so a caller must not
// read p after false.
bool expect(const char *&p, char c) {
    return *p++ == c;
}

// Replaces in place, left to right, without searching inserted text again; returns the new
// length. The buffer must hold the result.
std::size_t replaceCore(char *buffer, std::size_t length, const char *search, std::size_t searchLen,
                        const char *replacement, std::size_t replLen) {
    std::size_t cursor = 0;
    while (cursor < length) {
        if (buffer[cursor] == search[0] && length - cursor >= searchLen &&
            std::memcmp(buffer + cursor, search, searchLen) == 0) {
            // The tail moves before the replacement is written, since a longer replacement would
            // overwrite it; the + 1 carries the terminator along. With "a" to "xa", "abab" becomes
            // "xabab", then "xabxab".
            std::memmove(buffer + cursor + replLen, buffer + cursor + searchLen,
                         length - cursor - searchLen + 1);
            std::memcpy(buffer + cursor, replacement, replLen);
            length = length - searchLen + replLen;
            cursor += replLen;
        } else {
            ++cursor;
        }
    }
    return length;
}

// The length the replacement would give, without touching the buffer.
std::size_t resultLength(const char *buffer, const char *search, std::size_t searchLen,
                         std::size_t replLen) {
    // Must find matches exactly as replaceCore does, or the size check in replaceAll would not
    // hold.
    std::size_t length = std::strlen(buffer);
    std::size_t result = length;
    for (std::size_t i = 0; i < length;) {
        if (buffer[i] == search[0] && length - i >= searchLen &&
            std::memcmp(buffer + i, search, searchLen) == 0) {
            result = result - searchLen + replLen;
            i += searchLen;
        } else {
            ++i;
        }
    }
    return result;
}

}  // namespace

bool hasRecordingShape(const char *name) {
    std::size_t len = std::strlen(name);
    // 22 is the shortest name: 3 + 8 + 1 + 6 + 1 characters, one sequence digit, the dot and one
    // extension character. Testing it first keeps the fixed positions below inside the string.
    if (len < 22) return false;
    if (name[11] != '-' || name[18] != '-') return false;
    const char *dot = std::strchr(name + 19, '.');
    return dot != nullptr && dot[1] != '\0';
}

// Fields are stored as they are read, so out is meaningful only after true.
bool parseName(const char *name, ParsedName &out) {
    const char *p = name;
    for (int i = 0; i < 3; ++i, ++p) {
        if (*p == '\0' || *p == '/' || isBlank(*p)) return false;
        out.prefix[i] = *p;
    }
    out.prefix[3] = '\0';
    if (!readDigits(p, 4, out.year) || !readDigits(p, 2, out.month) || !readDigits(p, 2, out.day) ||
        !expect(p, '-') || !readDigits(p, 2, out.hour) || !readDigits(p, 2, out.minute) ||
        !readDigits(p, 2, out.second) || !expect(p, '-')) {
        return false;
    }
    // Without this test an empty number would pass as sequence 0.
    if (!isDigit(*p)) return false;
    long long index = 0;
    for (; isDigit(*p); ++p) {
        index = index * 10 + (*p - '0');
        // Checked after each digit, so the long long itself cannot overflow however many digits
        // follow.
        if (index > INT_MAX) return false;
    }
    out.index = static_cast<int>(index);
    if (!expect(p, '.')) return false;
    // The extension is everything after the first dot, further dots included: "mp4.bak" just fits
    // with its 7 characters.
    std::size_t extLen = std::strlen(p);
    if (extLen == 0 || extLen > kMaxExtension) return false;
    for (std::size_t i = 0; i < extLen; ++i) {
        if (isBlank(p[i]) || p[i] == '/') return false;
    }
    std::memcpy(out.extension, p, extLen + 1);
    return true;
}

bool isRecordingName(int db, const char *name, ParsedName &parsed) {
    if (!hasRecordingShape(name) || !parseName(name, parsed)) return false;
    const DCF_DbInfo &e = entry(db);
    if (std::strcmp(parsed.prefix, e.prefix) != 0) return false;
    if (db != kPhoto && std::strcmp(parsed.extension, kVideoExtension) != 0) return false;
    // parseName accepts INT_MAX; this turns it away.
    return isSequenceNumber(parsed.index);
}

// From bit 0 up: second 6 bits, minute 6, hour 5, day 5, month 4, year 6. Later times give larger
// keys only within a 64-year block: 2047 is stored as 63, 2048 as 0 and so sorts before it.
uint32_t packTime(int year, int month, int day, int hour, int minute, int second) {
    auto u = [](int v) { return static_cast<uint32_t>(v); };
    return (u(second) & 0x3F) | (u(minute) & 0x3F) << 6 | (u(hour) & 0x1F) << 12 |
           (u(day) & 0x1F) << 17 | (u(month) & 0x0F) << 22 | u(year) << 26;
}

bool packLocalTime(std::time_t moment, uint32_t &key) {
    std::tm tm{};
    if (localtime_r(&moment, &tm) == nullptr) return false;
    key = packTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return true;
}

// The parts point into out.buffer, so a copied SplitPath still refers to the original's buffer.
// Runs of "/" count as one separator: "A//B/f.mp4" after the root gives "A", "B" and "f.mp4".
bool splitPath(const char *path, SplitPath &out) {
    if (path == nullptr || std::strncmp(path, kRootSlash, kRootSlashLen) != 0) return false;
    const char *rest = path + kRootSlashLen;
    std::size_t len = std::strlen(rest);
    if (len >= sizeof out.buffer) return false;
    for (std::size_t i = 0; i < len; ++i) {
        if (isBlank(rest[i])) return false;
    }
    std::memcpy(out.buffer, rest, len + 1);

    char *p = out.buffer;
    char *parts[2];
    for (char *&part : parts) {
        while (*p == '/') ++p;
        if (*p == '\0') return false;
        part = p;
        while (*p != '\0' && *p != '/') ++p;
        // A part that ends the string has no file name after it.
        if (*p == '\0') return false;
        *p++ = '\0';
    }
    while (*p == '/') ++p;
    if (*p == '\0') return false;
    out.category = parts[0];
    out.camera = parts[1];
    out.file = p;
    return true;
}

int findDb(const char *folder) {
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        if (std::strcmp(folder, g_sDB[db].folderName) == 0) return db;
    }
    return -1;
}

// db indexes the table unchecked, so a -1 from findDb must be caught before this call.
int findCam(int db, const char *camFolder) {
    for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
        if (std::strcmp(camFolder, g_sDB[db].camName[cam]) == 0) return cam;
    }
    return -1;
}

bool replaceAll(std::span<char> buffer, const char *search, const char *replacement) {
    std::size_t searchLen = std::strlen(search);
    if (searchLen == 0 || buffer.empty()) return false;
    std::size_t replLen = std::strlen(replacement);
    // Equality fails too, as the terminator needs a byte. A string without a match passes and
    // returns true.
    if (resultLength(buffer.data(), search, searchLen, replLen) >= buffer.size()) return false;
    replaceCore(buffer.data(), std::strlen(buffer.data()), search, searchLen, replacement, replLen);
    return true;
}

}  // namespace dcf

// Gets no buffer size, so the caller must provide room for the longest result. Returns buffer
// itself in every case, unchanged when an argument is null or the string or search is empty.
extern "C" DCF_API char *DCF_StrRep(char *buffer, const char *search,
                                    const char *replacement) noexcept {
    if (buffer == nullptr || search == nullptr || replacement == nullptr) return buffer;
    std::size_t searchLen = std::strlen(search);
    std::size_t length = std::strlen(buffer);
    if (length == 0 || searchLen == 0) return buffer;
    // The caller's buffer holds the result, as for the in-place rewrite of a path.
    dcf::replaceCore(buffer, length, search, searchLen, replacement, std::strlen(replacement));
    return buffer;
}
