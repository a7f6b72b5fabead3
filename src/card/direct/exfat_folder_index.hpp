// The parser of exFAT directory bytes: the entry sets of one folder, found by the names under
// which the exFAT driver's look-up finds them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "card/direct/name_table.hpp"

namespace dcf {

// Bits of the exFAT attribute field.
inline constexpr uint16_t kExfatReadOnly = 0x0001;
inline constexpr uint16_t kExfatFolder = 0x0010;

// The up-case table as the driver holds it: 65,536 characters, 0 where a character stays itself.
inline constexpr std::size_t kExfatUpcaseChars = 0x10000;

// What one entry set (file entry, stream extension, name entries) says about its file.
struct ExfatEntry {
    uint64_t dataLength;   // bytes allocated to the file's data
    uint64_t validLength;  // bytes written; what the driver gives as the file's length
    uint32_t firstCluster;
    uint16_t attributes;  // the exFAT attribute field
    bool noFatChain;      // the clusters are contiguous and the FAT holds no chain for them
    bool checksumGood;    // the set checksum of the file entry matches the set
};

// True when the driver takes the file of entry to begin at its first cluster: the driver gives
// a file of length 0 no cluster at all, whatever its set names.
inline bool beginsAtItsCluster(const ExfatEntry &entry) {
    return entry.validLength != 0;
}

// The entry sets of one exFAT folder by the names that the driver's look-up finds them under:
// the set's name and the stream's name hash, compared through the card's up-case table.
// Everything read is outside input: a corrupt folder gives fewer or uncertain names, never a
// read outside the bytes given.
class ExfatFolderIndex {
  public:
    ExfatFolderIndex() = default;
    ExfatFolderIndex(const ExfatFolderIndex &) = delete;
    ExfatFolderIndex &operator=(const ExfatFolderIndex &) = delete;
    ~ExfatFolderIndex();

    // Indexes the raw entries of a folder (len / 32 entries, in directory order) with the
    // card's up-case table (kExfatUpcaseChars characters, kept by the caller while the index is
    // used). False when memory is short; the index is then empty.
    bool parse(const uint8_t *data, std::size_t len, const uint16_t *upcase);

    // The entry set that the driver's look-up of name reaches; null when no set, or more than
    // one, answers to the name, when one may answer to it (a set whose shape, checksum or name
    // hash differs from what the driver writes), or when the name is not plain ASCII.
    const ExfatEntry *find(const char *name) const;

    // True when the driver's look-up of name finds nothing in the folder: a plain name that no
    // set answers to, in a folder where every set that the look-up can match was understood.
    bool lacks(const char *name) const;

    // True when a set of the folder has its data start at cluster (beginsAtItsCluster).
    bool holdsStartOf(uint32_t cluster) const;

    // The sets understood, in directory order: setCount() of them.
    uint32_t setCount() const { return entryCount_; }
    const ExfatEntry &set(uint32_t i) const { return entries_[i]; }

    // Empties the index and frees its memory.
    void clear();

  private:
    void indexSet(const uint8_t *data, std::size_t at, std::size_t count);
    Holding holding(const char *name, uint32_t &entry) const;

    bool unsure_ = false;  // a set that the look-up may match was not understood
    ExfatEntry *entries_ = nullptr;
    uint32_t entryCount_ = 0;
    // The sets' up-cased names; the driver's look-up reaches whichever of two sets of one name
    // comes first from where its last look-up ended.
    NameTable<uint16_t, UpcaseTable> names_{SecondEntry::Always};
    uint32_t *starts_ = nullptr;  // the first clusters where sets begin, in order
    uint32_t startCount_ = 0;
};

}  // namespace dcf
