// The commands that work on a card already in place: format, ls, dump. (check: check.hpp,
// simulate: simulate.hpp.)
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config.hpp"

namespace dcfcard {

struct FormatOptions {
    std::optional<uint64_t> capacity;  // default: the card's size
    int cameras = 2;
    Configuration config;
    bool quiet = false;  // print nothing when all went well
};

// Sets the table from the options, calls DCF_Format, checks that every slot file got its space,
// prints what is on the card. Throws CardError for options the library cannot work with (a
// capacity above the card's size among them); 0 done, 1 the format failed or left slot files
// without their space.
int formatCard(const FormatOptions &options, std::ostream &out, std::ostream &err);

// Mounts and lists the catalogue, as a table or as JSON, with the card's file system.
int listCard(int cameras, bool json, std::ostream &out);

// Mounts and prints the catalogue in the layout of the library's DCF_DumpInfo, for every category
// the card holds and every camera mounted; an empty list is said and the dump goes on.
int dumpCard(int cameras, std::ostream &out);

}  // namespace dcfcard
