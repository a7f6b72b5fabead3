// The names, paths and clips of the card's files as the check tells them apart.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "DCF.h"
#include "catalogue.hpp"

namespace dcfcard::checking {

// The folder of a path, without its last slash; empty for a bare name.
std::string folderOf(const std::string &path);

// What the library would open as a recording, when it is not a regular file: "a folder", ...
const char *notAFile(mode_t type);

// The file type behind links of what lies at path; 0 when nothing or its status cannot be read.
mode_t typeOf(const std::string &path);

// A date and time that a clock can show.
bool possibleTime(const NameFields &f);

// The path below the card root, as findings show it.
std::string onCardName(const std::string &path);

std::string replaceAll(std::string text, const std::string &search, const std::string &by);

// The GPS track of a video, by the library's rule: "Folder/Cam" becomes "GPSdata", "mp4" "TXT".
std::string trackPath(int db, int cam, const std::string &video);

int categoryOfPrefix(const std::string &prefix);

// The number of a slot file name ".FREEn"; -1 when what follows ".FREE" is not a number.
long long slotNumber(std::string_view name);

// The first block of a file on the card's device: 0 when it cannot be told (no data, a file
// system without a block map such as tmpfs, or no right to ask: FIBMAP needs CAP_SYS_RAWIO, or
// a cluster chain that disagrees with the file's length). Opening a file to ask changes nothing
// on the card.
int firstBlockOf(const std::string &path);

// A clip's identity across categories and cameras: the second and sequence number of its name.
// An event move keeps both and changes the prefix; photos are named on their own and move
// nowhere.
struct ClipKey {
    bool photo;
    std::string time;
    long long sequence;
    auto operator<=>(const ClipKey &) const = default;
};

// The key of a recording name (or path), when it follows the grammar.
std::optional<ClipKey> clipKeyOf(std::string_view path);

// A catalogued recording with the list it is in.
struct Clip {
    int db;
    int cam;
    const Recording *recording;
};

}  // namespace dcfcard::checking
