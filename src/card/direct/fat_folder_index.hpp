// The parser of FAT32 directory bytes: the entries of one folder, found by the names under which
// the FAT driver's look-up finds them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/direct/name_table.hpp"

namespace dcf {

// Bits of the FAT attribute byte.
inline constexpr uint8_t kFatReadOnly = 0x01;
inline constexpr uint8_t kFatVolume = 0x08;
inline constexpr uint8_t kFatFolder = 0x10;

// What one short directory entry says about its file.
struct FatEntry {
    uint32_t size;  // length in bytes
    uint32_t firstCluster;
    uint8_t attributes;    // the FAT attribute byte
    uint8_t extension[3];  // of the short name, as stored (the driver's showexec reads it)
};

// The entries of one FAT folder by the names under which the driver's look-up finds them: the
// long name (where the driver takes it) and the short one, compared without regard to case.
// Everything read is outside input: a corrupt folder gives fewer or ambiguous names, never a
// read outside the bytes given.
class FatFolderIndex {
  public:
    FatFolderIndex() = default;
    FatFolderIndex(const FatFolderIndex &) = delete;
    FatFolderIndex &operator=(const FatFolderIndex &) = delete;
    ~FatFolderIndex();

    // Indexes the raw entries of a folder (len / 32 entries, in directory order). False when
    // memory is short; the index is then empty.
    bool parse(const uint8_t *data, std::size_t len);

    // The entry that the driver's look-up of name reaches; null when no entry, or more than
    // one, answers to the name, when one may answer to it (its long name is the name with a
    // lone UTF-16 surrogate, which the driver drops where it converts names to UTF-8), or when
    // the name is not plain ASCII.
    const FatEntry *find(const char *name) const;

    // True when the driver's look-up of name finds nothing in the folder: a plain name that no
    // entry answers to.
    bool lacks(const char *name) const;

    // The short entries read, in directory order: entryCount() of them.
    uint32_t entryCount() const { return entryCount_; }
    const FatEntry &entryAt(uint32_t i) const { return entries_[i]; }

    // Empties the index and frees its memory.
    void clear();

  private:
    void addKey(char *name, std::size_t len, uint32_t entry, bool uncertain);
    void addEntry(const uint8_t *shortEntry, const uint16_t *longName, bool hasLongName);

    FatEntry *entries_ = nullptr;
    uint32_t entryCount_ = 0;
    NameTable<char, AsciiCase> names_{SecondEntry::OfAnotherEntry};
};

}  // namespace dcf
