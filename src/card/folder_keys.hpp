// The recordings of one camera folder as the mount read them, each as its key (sequence number
// and time, videoKey) and its record: 16 bytes apiece in one block beside the 600-byte records.
// Ordering a folder read out of order, and finding the clips that two folders share, walk this
// block instead of the records, whose every visit after the read is a cache miss.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DCF.h"

namespace dcf {

class FolderKeys {
  public:
    FolderKeys() = default;
    FolderKeys(const FolderKeys &) = delete;
    FolderKeys &operator=(const FolderKeys &) = delete;
    ~FolderKeys();

    // Takes in a record just placed in its list (index and timeKey set). Without memory it is
    // left out, and the keys are incomplete from then on.
    void add(DCF_FileInfo *record);

    // Orders list, whose records were each added here in the order they were read, by ascending
    // sequence number, of equal numbers the one read later behind. With every record's key held
    // the keys are sorted and the list linked in their order; otherwise the links themselves are
    // merge-sorted.
    void sortList(DCF_FileQueue &list);

    // Calls leave(record) for each record held here whose key other holds as well, then forgets
    // every key held here. Both are walked once, in key order.
    template <class Leave>
    void takeShared(FolderKeys &other, Leave leave);

    // Forgets every key and frees the block.
    void clear();

  private:
    struct Entry {
        uint64_t key;
        DCF_FileInfo *record;
    };
    bool sortByIndex();
    void sortByKey();

    Entry *entries_ = nullptr;
    std::size_t count_ = 0;
    std::size_t capacity_ = 0;
    bool complete_ = true;
};

template <class Leave>
void FolderKeys::takeShared(FolderKeys &other, Leave leave) {
    sortByKey();
    other.sortByKey();
    std::size_t j = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        while (j < other.count_ && other.entries_[j].key < entries_[i].key) ++j;
        if (j == other.count_) break;
        if (other.entries_[j].key == entries_[i].key) leave(entries_[i].record);
    }
    clear();
}

}  // namespace dcf
