// What the status of a recording's file means for its record, read alike by the mount, the
// registering, the deletion and the protection.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace dcf {

// A record is protected when the owner-write bit of its mode is clear; a record whose mode was
// never read (0) therefore counts as protected.
inline bool isProtected(uint32_t mode) {
    return (mode & S_IWUSR) == 0;
}

// Only a regular file, the status having followed any link, can be a recording or a sub file. A
// folder, a FIFO or a device under such a name could never be deleted, and a recorder that makes
// room by deleting the oldest would stall on it.
inline bool holdsRecording(const struct stat &st) {
    return S_ISREG(st.st_mode);
}

// The allocated size of a file, st_blocks x 512, in the 32 bits a record keeps (the low bits).
inline uint32_t allocatedBytes(const struct stat &st) {
    return static_cast<uint32_t>(static_cast<uint64_t>(st.st_blocks) * 512u);
}

}  // namespace dcf
