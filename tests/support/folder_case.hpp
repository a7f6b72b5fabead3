// A case of the folder parsers' tables: a folder built byte by byte and the names looked up in it.
#pragma once

#include <cstdint>
#include <vector>

namespace dcftest {

// One folder and its look-ups; Lookup says a name and what the parser should answer for it.
template <class Lookup>
struct FolderCase {
    const char *what;             // what the case shows (the trace of a failure)
    std::vector<uint8_t> folder;  // the folder's raw entries, in directory order
    std::vector<Lookup> lookups;
};

}  // namespace dcftest
