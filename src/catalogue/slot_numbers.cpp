#include "catalogue/slot_numbers.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

#include "DCF.h"
#include "catalogue/layout.hpp"
#include "catalogue/list.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

constexpr int kWordBits = 64;

// One bit per slot number of one (category, camera). Where memory to grow it could not be had it
// is incomplete, and the answers come from the slot list itself until the list is emptied.
struct SlotNumbers {
    uint64_t *words = nullptr;
    std::size_t count = 0;  // words
    bool complete = true;
};

SlotNumbers g_slotNumbers[DCF_DB_NUM][DCF_CAM_NUM];

// The number of the slot file at path as the slot path rule writes it, or -1 for another name.
int slotNumberOf(const char *path) {
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    if (std::strncmp(name, kSlotPrefix, kSlotPrefixLen) != 0) return -1;
    const char *digits = name + kSlotPrefixLen;
    if (digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits[1] != '\0')) return -1;
    long long n = 0;
    for (const char *d = digits; *d != '\0'; ++d) {
        if (*d < '0' || *d > '9') return -1;
        n = n * 10 + (*d - '0');
        if (n >= INT_MAX) return -1;
    }
    return static_cast<int>(n);
}

// Makes room for bit n; false when the memory cannot be had.
bool reach(SlotNumbers &numbers, int n) {
    std::size_t needed = static_cast<std::size_t>(n) / kWordBits + 1;
    if (needed <= numbers.count) return true;
    std::size_t count = numbers.count * 2 > needed ? numbers.count * 2 : needed;
    auto *words = static_cast<uint64_t *>(sys.malloc(count * sizeof(uint64_t)));
    if (words == nullptr) return false;
    if (numbers.count > 0) std::memcpy(words, numbers.words, numbers.count * sizeof(uint64_t));
    std::memset(words + numbers.count, 0, (count - numbers.count) * sizeof(uint64_t));
    sys.free(numbers.words);
    numbers.words = words;
    numbers.count = count;
    return true;
}

bool bitSet(const SlotNumbers &numbers, int n) {
    std::size_t word = static_cast<std::size_t>(n) / kWordBits;
    return word < numbers.count && (numbers.words[word] >> (n % kWordBits) & 1) != 0;
}

// slotNumberListed by the list itself.
bool listedInList(int db, int cam, int n) {
    for (const DCF_FreeFile *s = firstOf(slotList(db, cam)); s != nullptr; s = nextOf(s)) {
        if (slotNumberOf(s->path) == n) return true;
    }
    return false;
}

}  // namespace

void appendSlot(int db, int cam, DCF_FreeFile *slot) {
    append(slotList(db, cam), slot);
    SlotNumbers &numbers = g_slotNumbers[db][cam];
    int n = slotNumberOf(slot->path);
    if (n < 0 || !numbers.complete) return;
    if (!reach(numbers, n)) {
        numbers.complete = false;
        return;
    }
    numbers.words[n / kWordBits] |= uint64_t{1} << (n % kWordBits);
}

void unlinkSlot(int db, int cam, DCF_FreeFile *slot) {
    unlink(slotList(db, cam), slot);
    SlotNumbers &numbers = g_slotNumbers[db][cam];
    int n = slotNumberOf(slot->path);
    if (n < 0 || !bitSet(numbers, n)) return;
    numbers.words[n / kWordBits] &= ~(uint64_t{1} << (n % kWordBits));
}

void forgetSlotNumbers(int db, int cam) {
    SlotNumbers &numbers = g_slotNumbers[db][cam];
    sys.free(numbers.words);
    numbers = SlotNumbers{};
}

bool slotNumberListed(int db, int cam, int n) {
    const SlotNumbers &numbers = g_slotNumbers[db][cam];
    return numbers.complete ? bitSet(numbers, n) : listedInList(db, cam, n);
}

int nextUnlistedSlotNumber(int db, int cam, int from) {
    const SlotNumbers &numbers = g_slotNumbers[db][cam];
    if (from < 0) from = 0;
    if (from >= INT_MAX) return -1;
    if (!numbers.complete) {
        for (int n = from; n < INT_MAX; ++n) {
            if (!listedInList(db, cam, n)) return n;
        }
        return -1;
    }
    // A word at a time: the first clear bit from `from` on, or the first number past the words.
    for (std::size_t word = static_cast<std::size_t>(from) / kWordBits; word < numbers.count;
         ++word) {
        uint64_t clear = ~numbers.words[word];
        if (word == static_cast<std::size_t>(from) / kWordBits) {
            clear &= ~uint64_t{0} << (from % kWordBits);
        }
        if (clear == 0) continue;
        std::size_t n = word * kWordBits + static_cast<std::size_t>(__builtin_ctzll(clear));
        return n < INT_MAX ? static_cast<int>(n) : -1;
    }
    std::size_t past = numbers.count * kWordBits;
    if (past <= static_cast<std::size_t>(from)) return from;
    return past < INT_MAX ? static_cast<int>(past) : -1;
}

}  // namespace dcf
