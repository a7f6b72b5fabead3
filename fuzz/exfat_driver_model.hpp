// A model of the exFAT driver's look-up of a name in a folder (Linux 6.1, fs/exfat/dir.c,
// exfat_find_dir_entry): the walk over the folder's entries in steps (file entry, stream
// extension with the name's hash and length, name entries compared through the up-case table,
// further secondary entries up to the file entry's count), ended by the first entry never used.
// Kept apart from the library's parser so that the two can be held against each other; it
// follows the driver's shape, not the parser's, and favours plainness over speed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace exfat_model {

inline constexpr std::size_t kMaxName = 255;

// The driver's entry types, from the entry's type byte.
enum Type : unsigned {
    Unused = 0x0000,
    Deleted = 0x0001,
    Invalid = 0x0002,
    CriticalPrimary = 0x0100,
    Folder = 0x0104,
    File = 0x011F,
    CriticalSecondary = 0x0200,
    Stream = 0x0201,
    Name = 0x0202,
    BenignPrimary = 0x0400,
    BenignSecondary = 0x0800,
};

inline unsigned typeOf(const uint8_t *e) {
    uint8_t t = e[0];
    if (t == 0x00) return Unused;
    if (t < 0x80) return Deleted;
    if (t == 0x80) return Invalid;
    if (t < 0xA0) {
        if (t == 0x85) return (e[4] & 0x10) != 0 ? Folder : File;
        return t == 0x81 || t == 0x82 || t == 0x83 ? CriticalPrimary + (t - 0x80) : CriticalPrimary;
    }
    if (t < 0xC0) return BenignPrimary;
    if (t < 0xE0) {
        if (t == 0xC0) return Stream;
        if (t == 0xC1) return Name;
        return t == 0xC2 ? CriticalSecondary + 3 : CriticalSecondary;
    }
    return BenignSecondary;
}

inline uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint16_t rotate(uint16_t sum, uint8_t byte) {
    return static_cast<uint16_t>(((sum & 1) << 15 | sum >> 1) + byte);
}

// The name as the look-up holds it: up-cased, with its length and hash.
struct Sought {
    std::vector<uint16_t> upcased;
    uint16_t hash = 0;
};

inline Sought soughtName(const std::string &name, const std::vector<uint16_t> &upcase) {
    Sought s;
    for (char ch : name) {
        uint16_t c = static_cast<uint8_t>(ch);
        uint16_t up = upcase[c] != 0 ? upcase[c] : c;
        s.upcased.push_back(up);
        s.hash = rotate(rotate(s.hash, static_cast<uint8_t>(up)), static_cast<uint8_t>(up >> 8));
    }
    return s;
}

// The file entries that the look-up of the name stops at, wherever it starts (definite), and
// those whose match would depend on what lies in the driver's name buffer past the name's end
// (possible).
struct Matches {
    std::vector<std::size_t> definite;
    std::vector<std::size_t> possible;
};

inline Matches lookUp(const uint8_t *data, std::size_t count, const Sought &sought,
                      const std::vector<uint16_t> &upcase) {
    enum Step { StepFile, StepStream, StepName, StepSecondary };
    auto up = [&](uint16_t c) { return upcase[c] != 0 ? upcase[c] : c; };
    Matches out;
    Step step = StepFile;
    std::size_t order = 0, numExt = 0, nameLen = 0, fileAt = 0;
    bool beyond = false;  // a compared character lay past the sought name
    auto found = [&] {
        (beyond ? out.possible : out.definite).push_back(fileAt);
        step = StepFile;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const uint8_t *e = data + 32 * i;
        unsigned type = typeOf(e);
        if (type == Unused || type == Deleted) {
            step = StepFile;
            if (type == Unused) break;
            continue;
        }
        if (type == File || type == Folder) {
            fileAt = i;
            numExt = e[1];
            step = StepStream;
            continue;
        }
        if (type == Stream) {
            if (step != StepStream) {
                step = StepFile;
                continue;
            }
            step = StepFile;
            if (sought.hash == le16(e + 4) && sought.upcased.size() == e[3]) {
                step = StepName;
                order = 1;
                nameLen = 0;
                beyond = false;
            }
            continue;
        }
        if (type == Name) {
            if (step != StepName || nameLen >= kMaxName) {
                step = StepFile;
                continue;
            }
            std::size_t offset = (++order - 2) * 15;
            std::size_t len = 0;
            while (len < 15 && le16(e + 2 + 2 * len) != 0) ++len;
            if (offset > kMaxName || len > kMaxName - offset) {
                step = StepFile;
                continue;
            }
            nameLen += len;
            bool same = true;
            for (std::size_t k = 0; k < len && same; ++k) {
                if (offset + k >= sought.upcased.size()) {
                    beyond = true;  // the driver compares with whatever its buffer holds there
                    continue;
                }
                same = sought.upcased[offset + k] == up(le16(e + 2 + 2 * k));
            }
            if (!same) {
                step = StepFile;
            } else if (sought.upcased.size() == nameLen) {
                if (order == numExt) {
                    found();
                } else {
                    step = StepSecondary;
                }
            }
            continue;
        }
        if ((type & (CriticalSecondary | BenignSecondary)) != 0 && step == StepSecondary) {
            if (++order == numExt) found();
            continue;
        }
        step = StepFile;
    }
    return out;
}

// The names that the name entries after each file entry hold (ASCII ones; others are no plain
// names), as names to look up.
inline std::vector<std::string> namesHeld(const uint8_t *data, std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        if (data[32 * i] != 0x85) continue;
        std::string name;
        for (std::size_t j = i + 2; j < count && data[32 * j] == 0xC1; ++j) {
            for (std::size_t k = 0; k < 15; ++k) {
                uint16_t c = le16(data + 32 * j + 2 + 2 * k);
                if (c == 0) break;
                if (c < 0x80) name += static_cast<char>(c);
            }
        }
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

// The set checksum over the file entry at file and its n secondary entries, as the driver
// computes it (the checksum's own two bytes left out).
inline uint16_t checksumOf(const uint8_t *file, std::size_t n) {
    uint16_t sum = 0;
    for (std::size_t b = 0; b < 32 * (n + 1); ++b) {
        if (b != 2 && b != 3) sum = rotate(sum, file[b]);
    }
    return sum;
}

// True when the set at file, of at most left entries, carries the checksum of its entries.
inline bool checksumHolds(const uint8_t *file, std::size_t left) {
    std::size_t n = file[1];
    return n < left && checksumOf(file, n) == le16(file + 2);
}

// Gives every set the hash of its name and its checksum, as the driver writes them, so that
// mutated sets stay ones that the driver finds.
inline void seal(std::vector<uint8_t> &folder, const std::vector<uint16_t> &upcase) {
    std::size_t count = folder.size() / 32;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        uint8_t *file = folder.data() + 32 * i;
        uint8_t *stream = file + 32;
        if (file[0] != 0x85 || stream[0] != 0xC0) continue;
        std::size_t n = file[1];
        if (i + n >= count) continue;
        uint16_t hash = 0;
        for (std::size_t k = 0; k < stream[3]; ++k) {
            std::size_t entry = 2 + k / 15;
            if (entry > n) break;
            uint16_t c = le16(file + 32 * entry + 2 + 2 * (k % 15));
            uint16_t u = upcase[c] != 0 ? upcase[c] : c;
            hash = rotate(rotate(hash, static_cast<uint8_t>(u)), static_cast<uint8_t>(u >> 8));
        }
        stream[4] = static_cast<uint8_t>(hash);
        stream[5] = static_cast<uint8_t>(hash >> 8);
        uint16_t sum = checksumOf(file, n);
        file[2] = static_cast<uint8_t>(sum);
        file[3] = static_cast<uint8_t>(sum >> 8);
    }
}

// Changes the checksum of the sets that picks names (set k by bit k % 8), as a power cut leaves
// a set whose entries were written in part.
inline void tear(std::vector<uint8_t> &folder, uint8_t picks) {
    std::size_t k = 0;
    for (std::size_t i = 0; i < folder.size() / 32; ++i) {
        uint8_t *file = folder.data() + 32 * i;
        if (file[0] != 0x85) continue;
        if ((picks >> (k++ % 8) & 1) != 0) file[2] ^= 0x5A;
    }
}

}  // namespace exfat_model
