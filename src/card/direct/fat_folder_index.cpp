#include "card/direct/fat_folder_index.hpp"

#include <cstring>

#include "card/direct/little_endian.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

constexpr std::size_t kEntryBytes = 32;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kLastSlot = 0x40;
constexpr int kMaxSlots = 20;  // 255 characters of 13 per slot
constexpr int kCharsPerSlot = 13;
constexpr std::size_t kMaxLongChars = kMaxSlots * kCharsPerSlot;
constexpr uint8_t kLowerBase = 0x08;
constexpr uint8_t kLowerExtension = 0x10;

// The checksum of a short name that its long-name slots carry.
uint8_t shortNameChecksum(const uint8_t *name) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
    return sum;
}

// The short name as the driver shows it: each part up to a zero byte, trailing blanks cut, the
// extension after a dot where it has any, the case flags applied. 0 when the driver skips the
// entry (nothing left of the name); -1 when a character lies outside ASCII (the driver's code
// page converts it, so no plain name can answer to it).
int shortName(const uint8_t *entry, char *out) {
    auto part = [&](int from, int to, uint8_t lowerFlag, int &len) {
        int shown = len;
        for (int i = from; i < to && entry[i] != 0; ++i) {
            if (entry[i] >= 0x80 || (i == 0 && entry[i] == 0x05)) return false;
            char c = static_cast<char>(entry[i]);
            out[len++] = (entry[12] & lowerFlag) != 0 ? foldAscii(c) : c;
            if (c != ' ') shown = len;
        }
        len = shown;
        return true;
    };
    int len = 0;
    if (!part(0, 8, kLowerBase, len)) return -1;
    int base = len;
    out[len++] = '.';
    if (!part(8, 11, kLowerExtension, len)) return -1;
    return len == base + 1 ? base : len;
}

bool isSurrogate(uint16_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}
bool isLowSurrogate(uint16_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// The long name as the driver converts it to UTF-8, which drops each UTF-16 surrogate without its
// partner, when what is left is ASCII; else 0. dropped tells whether a surrogate was dropped: a
// driver that converts to another character set shows a replacement character there instead.
std::size_t longName(const uint16_t *chars, char *out, bool &dropped) {
    std::size_t len = 0;
    dropped = false;
    for (std::size_t i = 0; i < kMaxLongChars && chars[i] != 0; ++i) {
        uint16_t c = chars[i];
        if (isSurrogate(c)) {
            if (!isLowSurrogate(c) && isLowSurrogate(chars[i + 1])) return 0;  // a pair
            dropped = true;
            continue;
        }
        if (c >= 0x80) return 0;
        out[len++] = static_cast<char>(c);
    }
    return len;
}

// Characters of one long-name slot, at their place in the name.
void takeSlotChars(const uint8_t *slot, uint16_t *chars) {
    static constexpr int kOffsets[kCharsPerSlot] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int i = 0; i < kCharsPerSlot; ++i) chars[i] = le16(slot + kOffsets[i]);
}

// True for an entry that the driver passes over: never used (0) or deleted.
bool isFree(const uint8_t *entry) {
    return entry[0] == 0 || entry[0] == kDeleted;
}

}  // namespace
FatFolderIndex::~FatFolderIndex() {
    clear();
}

void FatFolderIndex::clear() {
    sys.free(entries_);
    entries_ = nullptr;
    entryCount_ = 0;
    names_.clear();
}

// Lets name find entry, unless uncertain (the entry may answer to it) or another entry answers to
// it as well: the name then finds neither, yet is known to be held.
void FatFolderIndex::addKey(char *name, std::size_t len, uint32_t entry, bool uncertain) {
    names_.fold(name, len);
    names_.add(name, len, entry, uncertain);
}

// Indexes one short entry under the names that the driver's look-up matches against it.
void FatFolderIndex::addEntry(const uint8_t *shortEntry, const uint16_t *chars, bool hasLongName) {
    char name[kMaxLongChars + 1];
    // The driver skips an entry whose short name is empty, long name and all.
    int shortLen = shortName(shortEntry, name);
    if (shortLen == 0) return;
    uint32_t at = entryCount_++;
    FatEntry &e = entries_[at];
    e.size = le32(shortEntry + 28);
    e.firstCluster = static_cast<uint32_t>(le16(shortEntry + 20)) << 16 | le16(shortEntry + 26);
    e.attributes = shortEntry[11];
    std::memcpy(e.extension, shortEntry + 8, sizeof e.extension);
    if (shortLen > 0) addKey(name, static_cast<std::size_t>(shortLen), at, false);
    if (hasLongName) {
        // The name without a dropped surrogate is this entry's only where the driver converts
        // to UTF-8: it answers for neither entry of that name.
        bool dropped;
        std::size_t len = longName(chars, name, dropped);
        if (len > 0) addKey(name, len, at, dropped);
    }
}

// Follows the driver's own reading of a folder: a run of long-name slots counts down to 1 under
// one checksum and is taken for the short entry right after it when that entry's checksum
// matches; a broken run starts over at the slot that broke it; free and deleted entries are
// skipped wherever they are (the driver reads to the end of the chain, past a zero entry).
bool FatFolderIndex::parse(const uint8_t *data, std::size_t len) {
    clear();
    std::size_t count = len / kEntryBytes;
    if (count == 0) return true;
    entries_ = static_cast<FatEntry *>(sys.malloc(count * sizeof(FatEntry)));
    // Each entry holds at most 13 characters of a long name or 12 of a short one.
    bool named = names_.start(count * 4, count * 2 * kCharsPerSlot, kMaxLongChars, AsciiCase{});
    if (entries_ == nullptr || !named) {
        clear();
        return false;
    }

    uint16_t chars[kMaxLongChars + 1] = {};
    int slot = 0;  // slots still expected of the run; 0 outside a run
    int slots = 0;
    uint8_t checksum = 0;
    bool runDone = false;  // the run reached slot 1; the next entry is its short entry
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t *e = data + i * kEntryBytes;
        bool isSlot = e[11] == kAttrLongName;
        if (slot > 0 || runDone) {
            if (runDone) {
                runDone = false;
                slot = 0;
                if (e[0] == kDeleted) continue;
                if (!isSlot) {
                    if (isFree(e) || (e[11] & kFatVolume) != 0) continue;
                    addEntry(e, chars, shortNameChecksum(e) == checksum && slots > 0);
                    continue;
                }
                // A slot right after a complete run starts a run of its own.
            } else if (!isSlot) {
                slot = 0;  // a run cut short: the entry stands alone
            } else if ((e[0] & ~kLastSlot) == slot && e[13] == checksum) {
                --slot;
                takeSlotChars(e, chars + slot * kCharsPerSlot);
                if ((e[0] & kLastSlot) != 0) chars[slot * kCharsPerSlot + kCharsPerSlot] = 0;
                runDone = slot == 0;
                continue;
            } else {
                slot = 0;  // starts over at this slot
            }
        } else if (e[0] == kDeleted) {
            continue;
        }
        if (!isSlot) {
            if ((e[11] & kFatVolume) != 0 || isFree(e)) continue;
            addEntry(e, chars, false);
            continue;
        }
        // The first slot of a run: the highest number, flagged last.
        if ((e[0] & kLastSlot) == 0) continue;
        slots = e[0] & ~kLastSlot;
        if (slots == 0 || slots > kMaxSlots) continue;
        checksum = e[13];
        slot = slots - 1;
        takeSlotChars(e, chars + slot * kCharsPerSlot);
        chars[slot * kCharsPerSlot + kCharsPerSlot] = 0;
        runDone = slot == 0;
    }
    return true;
}

const FatEntry *FatFolderIndex::find(const char *name) const {
    uint32_t entry;
    return names_.holding(name, entry) == Holding::One ? &entries_[entry] : nullptr;
}

bool FatFolderIndex::lacks(const char *name) const {
    uint32_t entry;
    return names_.holding(name, entry) == Holding::None;
}

}  // namespace dcf
