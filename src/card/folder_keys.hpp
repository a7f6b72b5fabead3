// The recordings of one camera folder as the mount read them, each as its key (sequence number
// and time, videoKey), what tells its file from another's and its record: 24 bytes apiece in one
// block beside the 600-byte records.
// Ordering a folder read out of order, and finding the clips that two folders share, walk this
// block instead of the records, whose every visit after the read is a cache miss.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DCF.h"

namespace dcf {

// What tells the file of a recording from another's where their names agree: on FAT32 and exFAT
// the first cluster of its data (0: it holds none), elsewhere its inode; kUnknownFile where the
// card could not say.
inline constexpr uint64_t kUnknownFile = UINT64_MAX;

// A recording held in a folder's keys, with what tells its file.
struct KeyedClip {
    DCF_FileInfo *record;
    uint64_t file;
};

class FolderKeys {
  public:
    FolderKeys() = default;
    FolderKeys(const FolderKeys &) = delete;
    FolderKeys &operator=(const FolderKeys &) = delete;
    ~FolderKeys();

    // Takes in a record just placed in its list (index and timeKey set) and what tells its
    // file. Without memory it is left out, and the keys are incomplete from then on.
    void add(DCF_FileInfo *record, uint64_t file);

    // Orders list, whose records were each added here in the order they were read, by ascending
    // sequence number, of equal numbers the one read later behind. With every record's key held
    // the keys are sorted and the list linked in their order; otherwise the links themselves are
    // merge-sorted.
    void sortList(DCF_FileQueue &list);

    // Calls meet(mine, theirs) for each clip held here whose key other holds as well (with the
    // first of other's clips of that key), then forgets every key held here. Both are walked
    // once, in key order.
    template <class Meet>
    void takeShared(FolderKeys &other, Meet meet);

    // Forgets every key and frees the block.
    void clear();

  private:
    struct Entry {
        uint64_t key;
        DCF_FileInfo *record;
        uint64_t file;
    };
    bool sortByIndex();
    void sortByKey();

    Entry *entries_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    bool complete_ = true;
};

template <class Meet>
void FolderKeys::takeShared(FolderKeys &other, Meet meet) {
    sortByKey();
    other.sortByKey();
    std::size_t j = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        while (j < other.count_ && other.entries_[j].key < entries_[i].key) ++j;
        if (j == other.count_) break;
        const Entry &theirs = other.entries_[j];
        if (theirs.key == entries_[i].key) {
            meet(KeyedClip{entries_[i].record, entries_[i].file},
                 KeyedClip{theirs.record, theirs.file});
        }
    }
    clear();
}

}  // namespace dcf
