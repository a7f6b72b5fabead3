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

}  // namespace dcf
