// The reading of one folder's entries from the card's device, on one file system: the interface
// that the direct reading asks, with one implementation for FAT32 and one for exFAT.
#pragma once

#include <cstdint>

#include "card/direct/card_volume.hpp"

namespace dcf {

// What a folder's entry says of its file, on either file system.
struct FoundEntry {
    uint64_t size;
    uint64_t clusters;  // the clusters that its length takes
    bool readOnly;
    uint8_t extension[3];  // of a FAT short name; zeros on exFAT
};

// The folder read last from the card, and the file system's rules for when one of its entries
// says what the driver's status call would.
class FolderReading {
  public:
    virtual ~FolderReading() = default;

    // True when the card carried its file system's dirty flag when it was mounted: a mount that
    // writes nothing then leaves the card unsynced (the direct reading's sync says why).
    virtual bool markedDirty() const = 0;

    // Reads the folder at path (from the file system's root) into the index, after clear:
    // false where it cannot be found or read, the index then answering nothing.
    virtual bool read(const char *path) = 0;

    // Empties the index of the folder read.
    virtual void clear() = 0;

    // True when the entry of name is one whose status the driver gives from the entry alone (a
    // plain file, not grown since the folder was read); found then holds it. Anything else
    // keeps its status call.
    virtual bool found(const char *name, FoundEntry &found) = 0;

    // True when nothing in the folder read answers to the driver's look-up of name.
    virtual bool lacks(const char *name) const = 0;

    // The first cluster of name's data as its entry says; false where no single entry answers.
    virtual bool firstClusterOf(const char *name, uint32_t &cluster) const = 0;
};

// The part of a folder reading that its file system's index answers alike on both.
template <typename Index>
class IndexedFolderReading : public FolderReading {
  public:
    void clear() override { index_.clear(); }
    bool lacks(const char *name) const override { return index_.lacks(name); }
    bool firstClusterOf(const char *name, uint32_t &cluster) const override {
        const auto *entry = index_.find(name);
        if (entry == nullptr) return false;
        cluster = entry->firstCluster;
        return true;
    }

  protected:
    explicit IndexedFolderReading(CardVolume &card) : card_(card) {}

    CardVolume &card_;
    Index index_;
};

}  // namespace dcf
