// The file-name grammar PPPyyyymmdd-hhmmss-seq.ext, the shape test, the packed time key, path
// splitting, the folder look-ups and string replacement.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

namespace dcf {

inline constexpr std::size_t kMaxExtension = 7;
inline constexpr std::size_t kSplitBuffer = 64;  // the part after root/, terminator included

// Sequence numbers run from 0 to kLastSequence. INT_MAX is never handed out, and the mount
// leaves out a name that carries it, so that a next number of INT_MAX says none is left.
inline constexpr int kLastSequence = INT_MAX - 1;
inline bool isSequenceNumber(int n) {
    return n >= 0 && n <= kLastSequence;
}
// The next number after n: n + 1, held at INT_MAX.
inline int numberAfter(int n) {
    return n < INT_MAX ? n + 1 : INT_MAX;
}

struct ParsedName {
    char prefix[4];
    int year, month, day, hour, minute, second;
    int index;
    char extension[kMaxExtension + 1];
};

// The quick filter the mount applies before parsing: at least 22 characters, "-" at 11 and 18,
// and a "." from position 19 on that is not the last character.
bool hasRecordingShape(const char *name);

// Reads a name by the grammar in full: three prefix characters, 4+2+2 digits, "-", 2+2+2
// digits, "-", a decimal sequence number that fits an int, ".", and an extension of 1 to 7
// characters, none of them blank or "/". False for anything else (nothing is half-read).
bool parseName(const char *name, ParsedName &out);

// Whether name is a recording of category db that the mount takes into the catalogue: the
// grammar in full, the category's prefix, outside Photo the extension "mp4", and a sequence
// number that has a successor. Fills parsed.
bool isRecordingName(int db, const char *name, ParsedName &parsed);

// The 32-bit time key; the year keeps only its value modulo 64.
uint32_t packTime(int year, int month, int day, int hour, int minute, int second);
inline uint32_t packTime(const ParsedName &n) {
    return packTime(n.year, n.month, n.day, n.hour, n.minute, n.second);
}
// The key of a moment, broken down in the process's time zone; false when it cannot be.
bool packLocalTime(std::time_t moment, uint32_t &key);

// A full path cut into category folder, camera folder and file name (the rest, "/" included).
struct SplitPath {
    char buffer[kSplitBuffer];
    const char *category;
    const char *camera;
    const char *file;
};
// False when the path does not start with root/, has fewer than three parts, holds white
// space, or its part after root/ does not fit the 64-byte buffer.
bool splitPath(const char *path, SplitPath &out);

// Category id whose folderName equals folder, or -1.
int findDb(const char *folder);
// Camera index of category db whose camName equals camFolder, or -1.
int findCam(int db, const char *camFolder);

// Replaces every non-overlapping occurrence of search in the string in buffer, left to right;
// inserted text is not searched again. Leaves the buffer unchanged and returns false when
// search is empty or the result would not fit the buffer.
bool replaceAll(std::span<char> buffer, const char *search, const char *replacement);

}  // namespace dcf
