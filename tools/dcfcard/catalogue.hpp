// A copy of the catalogue the library holds, read through the exported heads and table, and
// the file-name grammar as the tool reads it back.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DCF.h"

namespace dcfcard {

struct Recording {
    int position = 0;  // from the head, 0 = oldest
    std::string path;
    std::string subPath;
    int32_t index = 0;
    int32_t cam = 0;
    uint32_t timeKey = 0;
    uint64_t size = 0;  // the true sizes, also of files over 4 GiB (see trueSize)
    uint64_t subSize = 0;
    uint32_t mode = 0;
    bool isProtected() const { return (mode & S_IWUSR) == 0; }
};

// One (category, camera) list with its counters.
struct CameraList {
    int db = 0;
    int cam = 0;
    bool formatFree = false;
    bool subFiles = false;
    int32_t nextIndex = 0;
    int32_t fileCount = 0;
    int32_t freeFileCount = 0;
    uint64_t usedSize = 0;
    uint64_t slotSize = 0;
    std::vector<Recording> recordings;
    std::vector<std::string> slots;  // slot paths, head first
    bool listEnds = true;            // false: a list was cut off after kMaxRecords
};

inline constexpr std::size_t kMaxRecords = 1 << 22;

// The lists of the mounted categories (Normal, Event, Photo, Parking), cameras below `cameras`.
std::vector<CameraList> snapshot(int cameras);

// The fields of a name by the grammar PPPyyyymmdd-hhmmss-seq.ext, after the shape test.
struct NameFields {
    std::string prefix;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    long long sequence = 0;
    std::string extension;
};
std::optional<NameFields> parseName(std::string_view name);

// "2024-03-01 08:00:00" of a name, or "?" when it does not parse.
std::string nameTime(std::string_view name);

// The part after the last "/".
std::string_view baseName(std::string_view path);

// "Normal/A" for display.
std::string listName(int db, int cam);

// A JSON string literal.
std::string jsonString(std::string_view text);

}  // namespace dcfcard
