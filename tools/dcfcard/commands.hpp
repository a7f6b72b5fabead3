// The commands that work on a card already in place: format, ls, dump. (check: check.hpp,
// simulate: simulate.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dcfcard {

struct FormatOptions {
    std::optional<uint64_t> capacity;  // default: the card's size
    int cameras = 2;
    std::string formatFree;  // "Normal,Parking"
    std::string subFiles;    // "Normal:A,Event" (a category alone: both cameras)
    std::string slotSizes;   // "Normal:A:100M,Normal:B:80M"
};

// Sets the table from the options, calls DCF_Format, prints what is on the card. Throws
// CardError for options the library cannot work with; 0 done, 1 the format failed.
int formatCard(const FormatOptions &options, std::ostream &out, std::ostream &err);

// Mounts and lists the catalogue, as a table or as JSON.
int listCard(int cameras, bool json, std::ostream &out);

// Mounts and lets the library print its dump.
int dumpCard(int cameras);

}  // namespace dcfcard
