// A model of the Linux vfat driver's readdir and look-up of one folder, written after the loops
// of its directory code (a run of long-name slots, the short entry that ends it, the checksum
// that ties them, the conversion of both names), for a mount with its usual options: utf8 names,
// code page 437 on the card, short names shown as Windows NT shows them (case flags honoured),
// names compared without regard to ASCII case. Kept apart from the library's parser so that the
// two can be held against each other; it favours the driver's shape over speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace model {

inline constexpr uint8_t kSlotAttributes = 0x0F;
inline constexpr uint8_t kVolume = 0x08;
inline constexpr uint8_t kDeleted = 0xE5;
inline constexpr std::size_t kUnicodeChars = 20 * 13 + 1;

// One name of the folder as the driver meets it: the short entry (its index), the short name
// as shown (empty when the driver finds nothing of it) and, where the slots before it hold a
// long name under the right checksum, the long name.
struct Record {
    std::size_t shortAt;
    std::string shortName;
    bool hasLongName;
    std::string longName;
};

inline uint8_t checksumOf(const uint8_t *name11) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

inline void appendUtf8(std::string &out, uint32_t u) {
    if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | u >> 6);
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        out += static_cast<char>(0xE0 | u >> 12);
        out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | u >> 18);
        out += static_cast<char>(0x80 | (u >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (u >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
}

// utf16s_to_utf8s: up to a zero, a lone surrogate of either half ignored.
inline std::string utf16ToUtf8(const uint16_t *s, std::size_t n) {
    std::string out;
    std::size_t i = 0;
    while (i < n) {
        uint32_t u = s[i];
        if (u == 0) break;
        ++i;
        if (u > 0x7F && (u & 0xF800) == 0xD800) {
            if ((u & 0x0400) != 0) continue;  // a low half first
            if (i >= n) break;
            uint32_t v = s[i];
            if ((v & 0xFC00) != 0xDC00) continue;
            u = 0x10000 + ((u & 0x3FF) << 10) + (v & 0x3FF);
            ++i;
        }
        appendUtf8(out, u);
    }
    return out;
}

// One character of a short name as code page 437 gives it to Unicode: ASCII stays, the rest
// lies outside ASCII (which character does not matter to a plain name).
inline uint16_t cp437ToUnicode(uint8_t c, bool lower) {
    if (c >= 0x80) return static_cast<uint16_t>(0x2500 + c);
    if (lower && c >= 'A' && c <= 'Z') return static_cast<uint16_t>(c - 'A' + 'a');
    return c;
}

// fat_parse_short for a vfat mount: both parts up to a zero byte, trailing blanks cut, the dot
// only before an extension that shows.
inline std::string parseShort(const uint8_t *de) {
    uint8_t work[11];
    for (int i = 0; i < 11; ++i) work[i] = de[i];
    if (work[0] == 0x05) work[0] = 0xE5;
    uint16_t uni[14];
    std::size_t j = 0, uniLen = 0;
    int nameLen = 0;
    for (int i = 0; i < 8 && work[i] != 0; ++i) {
        uni[j++] = cp437ToUnicode(work[i], (de[12] & 0x08) != 0);
        if (work[i] != ' ') {
            nameLen = i + 1;
            uniLen = j;
        }
    }
    int i = nameLen;
    j = uniLen;
    uni[j++] = '.';
    ++i;
    for (int k = 8; k < 11 && work[k] != 0; ++k) {
        uni[j++] = cp437ToUnicode(work[k], (de[12] & 0x10) != 0);
        ++i;
        if (work[k] != ' ') {
            nameLen = i;
            uniLen = j;
        }
    }
    if (nameLen == 0) return std::string();
    uni[uniLen] = 0;
    return utf16ToUtf8(uni, uniLen + 1);
}

// The folder of count entries at data, walked as the driver walks it.
class Folder {
  public:
    Folder(const uint8_t *data, std::size_t count) : data_(data), count_(count) {}

    // Every record, in directory order: what both readdir and the look-up go through.
    std::vector<Record> records() {
        std::vector<Record> out;
        pos_ = 0;
        const uint8_t *de;
        while ((de = next()) != nullptr) {
            for (;;) {  // parse_record
                int slots = 0;
                if (de[0] == kDeleted) break;
                if (de[11] != kSlotAttributes && (de[11] & kVolume) != 0) break;
                if (de[11] != kSlotAttributes && isFree(de)) break;
                if (de[11] == kSlotAttributes) {
                    Parse status = parseLong(de, slots);
                    if (status == Parse::Invalid) break;
                    if (status == Parse::NotLongName) continue;
                    if (status == Parse::End) return out;
                }
                Record r{static_cast<std::size_t>(de - data_) / 32, parseShort(de), slots > 0, {}};
                if (r.hasLongName) r.longName = utf16ToUtf8(unicode_, kUnicodeChars);
                out.push_back(r);
                break;
            }
        }
        return out;
    }

  private:
    enum class Parse { Found, Invalid, NotLongName, End };

    static bool isFree(const uint8_t *de) { return de[0] == 0 || de[0] == kDeleted; }

    const uint8_t *next() { return pos_ < count_ ? data_ + 32 * pos_++ : nullptr; }

    // fat_parse_long; de ends at the short entry (Found), or at the entry to read again
    // (NotLongName).
    Parse parseLong(const uint8_t *&de, int &slotsOut) {
        static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (;;) {  // parse_long
            const uint8_t *ds = de;
            uint8_t id = ds[0];
            if ((id & 0x40) == 0) return Parse::Invalid;
            int slots = id & ~0x40;
            if (slots > 20 || slots == 0) return Parse::Invalid;
            slotsOut = slots;
            uint8_t checksum = ds[13];
            int slot = slots;
            bool restart = false;
            for (;;) {
                --slot;
                int offset = slot * 13;
                for (int k = 0; k < 13; ++k) {
                    unicode_[offset + k] =
                        static_cast<uint16_t>(ds[kOffsets[k]] | ds[kOffsets[k] + 1] << 8);
                }
                if ((ds[0] & 0x40) != 0) unicode_[offset + 13] = 0;
                de = next();
                if (de == nullptr) return Parse::End;
                if (slot == 0) break;
                ds = de;
                if (ds[11] != kSlotAttributes) return Parse::NotLongName;
                if ((ds[0] & ~0x40) != slot || ds[13] != checksum) {
                    restart = true;
                    break;
                }
            }
            if (restart) continue;
            if (de[0] == kDeleted) return Parse::Invalid;
            if (de[11] == kSlotAttributes) continue;
            if (isFree(de) || (de[11] & kVolume) != 0) return Parse::Invalid;
            if (checksumOf(de) != checksum) slotsOut = 0;
            return Parse::Found;
        }
    }

    const uint8_t *data_;
    std::size_t count_;
    std::size_t pos_ = 0;
    uint16_t unicode_[kUnicodeChars + 13] = {};
};

// The names that readdir gives, in its order ("." and ".." among them).
inline std::vector<std::string> readdirNames(const std::vector<Record> &records) {
    std::vector<std::string> names;
    for (const Record &r : records) {
        if (r.hasLongName) {
            names.push_back(r.longName);
        } else if (!r.shortName.empty()) {
            names.push_back(r.shortName);
        }
    }
    return names;
}

// fat_name_match with the ASCII character set: equal lengths, ASCII letters of either case.
inline bool sameName(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// fat_search_long: the first record whose short name, or long name, is name; null when none is.
// The look-up's name has its trailing dots cut before.
inline const Record *lookUp(const std::vector<Record> &records, std::string name) {
    while (!name.empty() && name.back() == '.') name.pop_back();
    for (const Record &r : records) {
        if (r.shortName.empty()) continue;
        if (sameName(name, r.shortName) || (r.hasLongName && sameName(name, r.longName))) return &r;
    }
    return nullptr;
}

}  // namespace model
