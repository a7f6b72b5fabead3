// An MP4 file's top-level boxes against its length, read without changing the card.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dcfcard::checking {

// A regular file looked at once by name, relative to its open folder (folderFd, or AT_FDCWD
// for a full path): its length, and with readBoxes how many bytes its MP4 boxes claim beyond it
// (bytesBeyondEnd; 0 where it cannot be opened without changing its access time).
struct FileLook {
    bool found = false;
    uint64_t length = 0;
    uint64_t beyond = 0;
};

FileLook lookAtFile(int folderFd, const char *name, bool readBoxes);

}  // namespace dcfcard::checking
