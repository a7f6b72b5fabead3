// The table of names that a folder index answers look-ups from, under the driver's own rules:
// how it compares the case of names, and what it does with two entries of one name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "card/direct/plain_name.hpp"
#include "platform/sys.hpp"

namespace dcf {

// c in lower case where it is an ASCII capital: how the FAT driver compares names.
inline char foldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The FAT driver's case rule: ASCII capitals compare as their small letters, all else as it is.
struct AsciiCase {
    char operator()(char c) const { return foldAscii(c); }
};

// The exFAT driver's case rule: each character through the card's up-case table
// (kExfatUpcaseChars entries, 0 where a character stays itself).
struct UpcaseTable {
    const uint16_t *table = nullptr;
    uint16_t operator()(uint16_t c) const { return table[c] != 0 ? table[c] : c; }
};

// What a second entry under a name already held does to that name.
enum class SecondEntry {
    // One entry may answer to one name twice (its long and short names alike); two may not.
    OfAnotherEntry,
    // Any second entry: the look-up then reaches whichever comes first from where it last ended.
    Always,
};

// What the table says of a name looked up.
enum class Holding {
    Unknown,    // the name is not plain, too long, or the table holds nothing
    None,       // no entry answers to the name
    One,        // exactly one entry does, and for sure
    Uncertain,  // the name is held, yet which entry answers to it is not known
};

// Names of Char, kept as the case rule Case compares them, each with the entry it finds; an
// open-addressed table whose memory comes from the system table, sized once per folder.
template <typename Char, typename Case>
class NameTable {
  public:
    explicit NameTable(SecondEntry second) : second_(second) {}
    NameTable(const NameTable &) = delete;
    NameTable &operator=(const NameTable &) = delete;
    ~NameTable() { clear(); }

    // Makes a table of at least keys slots (a power of two, 16 or more) for names of nameChars
    // characters in all, compared under caseRule; a name of more than maxLen characters is never
    // looked up. False when memory is short; the table is then empty.
    bool start(std::size_t keys, std::size_t nameChars, std::size_t maxLen, Case caseRule) {
        clear();
        std::size_t tableSize = 16;
        while (tableSize < keys) tableSize <<= 1;
        keys_ = static_cast<Key *>(sys.malloc(tableSize * sizeof(Key)));
        names_ = static_cast<Char *>(sys.malloc(nameChars * sizeof(Char)));
        if (keys_ == nullptr || names_ == nullptr) {
            clear();
            return false;
        }
        std::memset(keys_, 0, tableSize * sizeof(Key));
        keyMask_ = tableSize - 1;
        maxLen_ = maxLen;
        case_ = caseRule;
        return true;
    }

    // Puts the len characters of name as the table compares them, in place.
    void fold(Char *name, std::size_t len) const {
        for (std::size_t i = 0; i < len; ++i) name[i] = case_(name[i]);
    }

    // Lets the folded name find entry, unless uncertain (the entry may answer to it) or a
    // second entry under it makes it so (SecondEntry): the name then finds none, yet is held.
    void add(const Char *folded, std::size_t len, uint32_t entry, bool uncertain) {
        auto at = [folded](std::size_t i) { return folded[i]; };
        uint64_t hash = hashOf(at, len);
        Key *k = slotOf(at, len, hash);
        if (k->length != 0) {
            if (second_ == SecondEntry::Always || k->entry != entry || uncertain) {
                k->uncertain = true;
            }
            return;
        }
        *k = Key{hash, static_cast<uint32_t>(namesUsed_), static_cast<uint16_t>(len), uncertain,
                 entry};
        std::memcpy(names_ + namesUsed_, folded, len * sizeof(Char));
        namesUsed_ += len;
    }

    // What the table holds under name as the driver's look-up compares it; entry is set for One.
    Holding holding(const char *name, uint32_t &entry) const {
        if (keys_ == nullptr || !isPlainName(name)) return Holding::Unknown;
        std::size_t len = std::strlen(name);
        if (len > maxLen_) return Holding::Unknown;
        auto at = [this, name](std::size_t i) {
            return case_(static_cast<Char>(static_cast<uint8_t>(name[i])));
        };
        const Key *k = slotOf(at, len, hashOf(at, len));
        if (k->length == 0) return Holding::None;
        if (k->uncertain) return Holding::Uncertain;
        entry = k->entry;
        return Holding::One;
    }

    // Empties the table and frees its memory.
    void clear() {
        sys.free(keys_);
        sys.free(names_);
        keys_ = nullptr;
        names_ = nullptr;
        keyMask_ = 0;
        namesUsed_ = 0;
    }

  private:
    struct Key {
        uint64_t hash;
        uint32_t name;    // offset in names_
        uint16_t length;  // 0: empty slot
        bool uncertain;
        uint32_t entry;
    };

    // FNV-1a of the compared name, each character's bytes low byte first.
    template <typename At>
    static uint64_t hashOf(At at, std::size_t len) {
        uint64_t h = kNameHashSeed;
        for (std::size_t i = 0; i < len; ++i) {
            auto c = static_cast<std::make_unsigned_t<Char>>(at(i));
            for (std::size_t b = 0; b < sizeof(Char); ++b) {
                h = nameHashStep(h, static_cast<uint8_t>(c >> (8 * b)));
            }
        }
        return h;
    }

    // The key that holds the compared name (character i is at(i)), or the empty slot where it
    // belongs.
    template <typename At>
    Key *slotOf(At at, std::size_t len, uint64_t hash) const {
        for (std::size_t i = hash & keyMask_;; i = (i + 1) & keyMask_) {
            Key &k = keys_[i];
            if (k.length == 0) return &k;
            if (k.hash != hash || k.length != len) continue;
            const Char *held = names_ + k.name;
            std::size_t j = 0;
            while (j < len && held[j] == at(j)) ++j;
            if (j == len) return &k;
        }
    }

    SecondEntry second_;
    Case case_{};
    Key *keys_ = nullptr;
    std::size_t keyMask_ = 0;  // table size - 1 (a power of two)
    Char *names_ = nullptr;    // the keys' folded names, one after the other
    std::size_t namesUsed_ = 0;
    std::size_t maxLen_ = 0;
};

}  // namespace dcf
