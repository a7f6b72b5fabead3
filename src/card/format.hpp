// The files the format makes, made the same way wherever the library makes them again: a
// deletion in place of a slot file whose recording is gone, a repair in place of a lost marker.
#pragma once

#include <cstdint>

namespace dcf {

// The pool always leaves at least this much of the category's budget unreserved, and a slot made
// after the format reserves its space only where this much of the card stays free beside it.
inline constexpr int64_t kPoolMargin = 1024 * 1024;

// Creates path as an empty file with the owner-write bit set, neither truncating nor, unless
// extraFlags holds O_EXCL, exclusive: the descriptor, or -1 with errno set.
int createCardFile(const char *path, int extraFlags = 0);

// Creates the slot file at path and reserves size bytes of card space at length 0 (none for a
// size of 0): 0, or -1 with errno set when the file cannot be created (EEXIST for a name taken,
// with O_EXCL in extraFlags). A failed reservation is no failure: the slot stays, holding none of
// it (FAT32 keeps what a failed reservation got; it is given back).
int createSlotFile(const char *path, uint64_t size, int extraFlags = 0);

// Creates the slot files that a deletion makes after the format in place of lost ones, as the
// format makes its own: each exclusively (EEXIST for a name taken), reserving size bytes where
// the card kept the pool's margin free beside them when the creator was made (its free space is
// read then, once), else none.
struct LateSlotCreator {
    uint64_t reserved;  // bytes each slot reserves
    // 0, or -1 with errno set, as createSlotFile.
    int operator()(const char *path) const;
};
LateSlotCreator lateSlotCreator(uint64_t size);

// How a pool is filled: by the format on a card without one, or by the repair around the slots
// that a cut left (each slot there kept as it is, each one made in a line of its own).
struct PoolFill {
    bool complete = false;
    int64_t made = 0;  // slot files made
};

// The number of slot pairs that the format makes in category db on a card of totalSize bytes:
// the largest k with k * (freeFileSize[0] + freeFileSize[1]) + 1 MiB <= totalSize * proportion
// / 100, 0 for a share below 1 MiB; -1 when both slot sizes are 0 and no count bounds the pool.
int64_t slotPairCount(int db, int64_t totalSize);

// Makes the pairs .FREE0 to .FREE(k-1) of category db, k = slotPairCount, each slot reserving
// its camera's slot size and counted in freeFileCount: true, or false at the first slot that
// cannot be made (errno set; the format's line "open formatfree file failed", or the repair's
// "create [...] ret [-1]") and for k = -1. The slots made stay.
bool fillSlotPool(int db, int64_t totalSize, PoolFill &fill);

}  // namespace dcf
