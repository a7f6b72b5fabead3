#include "card/folder_keys.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "card/video_keys.hpp"
#include "catalogue/list.hpp"
#include "platform/growing_block.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

constexpr std::size_t kFirstCapacity = 256;

// The sequence number of a key as an unsigned number of the same order.
uint32_t indexOrder(uint64_t key) {
    return static_cast<uint32_t>(key >> 32) ^ 0x80000000u;
}

}  // namespace

FolderKeys::~FolderKeys() {
    sys.free(entries_);
}

void FolderKeys::clear() {
    sys.free(entries_);
    entries_ = nullptr;
    count_ = capacity_ = 0;
    complete_ = true;
}

void FolderKeys::add(DCF_FileInfo *record, uint64_t file) {
    if (!complete_) return;
    if (!growForOneMore(entries_, count_, capacity_, kFirstCapacity)) {
        complete_ = false;
        return;
    }
    entries_[count_++] =
        Entry{.key = videoKey(record->index, record->timeKey), .record = record, .file = file};
}

// Orders the entries by ascending sequence number, equal numbers as they were added: a radix
// sort, a byte of the number at a time from the lowest, through a second block; one count of all
// four bytes first, and a byte that every number shares costs nothing more. False, the entries
// as they were, without memory for it.
bool FolderKeys::sortByIndex() {
    if (count_ < 2) return true;
    auto *spare = static_cast<Entry *>(sys.malloc(count_ * sizeof(Entry)));
    if (spare == nullptr) return false;
    constexpr int kBytes = 4;
    auto digit = [](const Entry &e, int byte) { return indexOrder(e.key) >> (8 * byte) & 0xFF; };
    std::size_t start[kBytes][256] = {};
    for (std::size_t i = 0; i < count_; ++i) {
        for (int byte = 0; byte < kBytes; ++byte) ++start[byte][digit(entries_[i], byte)];
    }
    Entry *from = entries_;
    Entry *to = spare;
    for (int byte = 0; byte < kBytes; ++byte) {
        std::size_t *at = start[byte];
        if (at[digit(from[0], byte)] == count_) continue;
        std::size_t sum = 0;
        for (int d = 0; d < 256; ++d) sum += std::exchange(at[d], sum);
        for (std::size_t i = 0; i < count_; ++i) to[at[digit(from[i], byte)]++] = from[i];
        std::swap(from, to);
    }
    sys.free(to);
    entries_ = from;
    capacity_ = count_;
    return true;
}

void FolderKeys::sortList(DCF_FileQueue &list) {
    if (!complete_ || !sortByIndex()) {
        mergeSortLinks(list, [](const DCF_FileInfo *r) { return r->index; });
        return;
    }
    // Each record is linked once more, long after it was read: its link is fetched ahead.
    constexpr std::size_t kAhead = 8;
    relink(list, count_, [this](std::size_t i) {
        if (i + kAhead < count_) __builtin_prefetch(&entries_[i + kAhead].record->link, 1);
        return entries_[i].record;
    });
}

// Orders the entries by key, equal keys in any order. A folder read in order, ascending or
// descending, needs no sort.
void FolderKeys::sortByKey() {
    auto byKey = [](const Entry &a, const Entry &b) { return a.key < b.key; };
    Entry *end = entries_ + count_;
    if (std::is_sorted(entries_, end, byKey)) return;
    if (std::is_sorted(entries_, end,
                       [&](const Entry &a, const Entry &b) { return byKey(b, a); })) {
        std::reverse(entries_, end);
        return;
    }
    std::sort(entries_, end, byKey);
}

}  // namespace dcf
