// What the status of a recording's file means for its record, read alike by the mount, the
// registering, the deletion and the protection.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "DCF.h"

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

// The allocated size of a file, st_blocks x 512.
inline uint64_t allocatedBytes(const struct stat &st) {
    return static_cast<uint64_t>(st.st_blocks) * 512u;
}

// What a record's 32-bit size field shows of a size: the size itself up to 0xFFFFFFFF, that
// value for anything larger (an exFAT card holds clips over 4 GiB). A field of the low 32 bits
// would show a 4,200 MiB clip as 104 MiB.
inline constexpr uint32_t kSizeFieldLimit = UINT32_MAX;
inline uint32_t sizeField(uint64_t bytes) {
    return bytes > kSizeFieldLimit ? kSizeFieldLimit : static_cast<uint32_t>(bytes);
}

// The heap block of one recording: the exported record first, so that a record's address is its
// block's, and behind it the true sizes, for which the record's fixed layout has no room. Every
// counter is kept with these. Made and freed only by list.hpp.
struct RecordingBlock {
    DCF_FileInfo record;
    uint64_t size;
    uint64_t subSize;
    // The file showed protected in a status call (the mount's, or a size update's, which may
    // find a file older than the mount) while its record did not hold protection: its read-only
    // attribute may come from the card, which an exFAT driver keeps through any release. A
    // protection made through the library, read back by a later size update, does not set it.
    bool readOnlyFromCard;
    // The recording took over a slot file since the mount: usedSize still counts the slot's
    // size for it, not its own (an event move, which counts its own, clears it).
    bool countsAsSlot;
};

// The block that holds a record made by newRecord; any other DCF_FileInfo has none.
inline RecordingBlock &blockOf(DCF_FileInfo &record) {
    return *reinterpret_cast<RecordingBlock *>(&record);
}
inline const RecordingBlock &blockOf(const DCF_FileInfo &record) {
    return *reinterpret_cast<const RecordingBlock *>(&record);
}

// Stores the mode that a status call gave the recording's file.
inline void takeMode(DCF_FileInfo &record, uint32_t mode) {
    bool held = record.mode != 0 && isProtected(record.mode);
    if (!held && mode != 0 && isProtected(mode)) blockOf(record).readOnlyFromCard = true;
    record.mode = mode;
}
// True when the record's file may hold a read-only attribute from the card (see takeMode).
inline bool readOnlyFromCard(const DCF_FileInfo &record) {
    return blockOf(record).readOnlyFromCard;
}

// What usedSize counts for the recording's file, whose slots count slotSize each.
inline uint64_t countedSize(const DCF_FileInfo &record, uint64_t slotSize) {
    return blockOf(record).countsAsSlot ? slotSize : blockOf(record).size;
}

// The true allocated bytes of the recording, and of its sub file.
inline uint64_t sizeOf(const DCF_FileInfo &record) {
    return blockOf(record).size;
}
inline uint64_t subSizeOf(const DCF_FileInfo &record) {
    return blockOf(record).subSize;
}

// Stores the allocated bytes of the recording, or of its sub file: the true size in the block,
// what fits of it in the record's field.
inline void setSize(DCF_FileInfo &record, uint64_t bytes) {
    blockOf(record).size = bytes;
    record.size = sizeField(bytes);
}
inline void setSubSize(DCF_FileInfo &record, uint64_t bytes) {
    blockOf(record).subSize = bytes;
    record.subSize = sizeField(bytes);
}

}  // namespace dcf
