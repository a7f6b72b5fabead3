#include "card/direct/exfat_folder_index.hpp"

#include <algorithm>
#include <cstring>

#include "card/direct/little_endian.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

constexpr std::size_t kEntryBytes = 32;
constexpr uint8_t kEndOfFolder = 0x00;
constexpr uint8_t kFileEntry = 0x85;
constexpr uint8_t kStreamEntry = 0xC0;
constexpr uint8_t kNameEntry = 0xC1;
constexpr uint8_t kNoFatChainFlag = 0x02;
constexpr std::size_t kCharsPerNameEntry = 15;
constexpr std::size_t kMaxNameChars = 255;

// The 16-bit rotating sum that exFAT uses for set checksums and name hashes.
uint16_t rotatingSum(uint16_t sum, uint8_t byte) {
    return static_cast<uint16_t>(((sum & 1) << 15 | sum >> 1) + byte);
}

// The set checksum over count entries from file, its own field (bytes 2 and 3) left out.
uint16_t setChecksum(const uint8_t *file, std::size_t count) {
    uint16_t sum = 0;
    for (std::size_t i = 0; i < count * kEntryBytes; ++i) {
        if (i != 2 && i != 3) sum = rotatingSum(sum, file[i]);
    }
    return sum;
}

// The name hash that a stream extension carries: the sum over the up-cased name's bytes, low
// byte first.
uint16_t nameHash(const uint16_t *upcasedName, std::size_t len) {
    uint16_t sum = 0;
    for (std::size_t i = 0; i < len; ++i) {
        sum = rotatingSum(sum, static_cast<uint8_t>(upcasedName[i]));
        sum = rotatingSum(sum, static_cast<uint8_t>(upcasedName[i] >> 8));
    }
    return sum;
}

}  // namespace

ExfatFolderIndex::~ExfatFolderIndex() {
    clear();
}

void ExfatFolderIndex::clear() {
    sys.free(entries_);
    sys.free(starts_);
    starts_ = nullptr;
    entries_ = nullptr;
    entryCount_ = 0;
    startCount_ = 0;
    unsure_ = false;
    names_.clear();
}

// Indexes the set whose file entry is entry at of count. A set is understood when it has the
// shape that the driver writes: the stream extension right after the file entry, then exactly
// as many name entries as the stream's name length needs, holding that many characters and no
// more. Any other set that the look-up can still match (its file entry is followed by a stream
// extension) makes the folder unsure: which names it answers to is not known here.
void ExfatFolderIndex::indexSet(const uint8_t *data, std::size_t at, std::size_t count) {
    const uint8_t *file = data + at * kEntryBytes;
    bool streamNext = at + 1 < count && file[kEntryBytes] == kStreamEntry;
    if (!streamNext) return;
    const uint8_t *stream = file + kEntryBytes;
    std::size_t secondaries = file[1];
    std::size_t nameLen = stream[3];
    std::size_t nameEntries = (nameLen + kCharsPerNameEntry - 1) / kCharsPerNameEntry;
    if (nameLen == 0 || secondaries != 1 + nameEntries || at + secondaries >= count) {
        unsure_ = true;
        return;
    }
    uint16_t name[kMaxNameChars + kCharsPerNameEntry];
    for (std::size_t j = 0; j < nameEntries; ++j) {
        const uint8_t *entry = stream + (j + 1) * kEntryBytes;
        if (entry[0] != kNameEntry) {
            unsure_ = true;
            return;
        }
        for (std::size_t c = 0; c < kCharsPerNameEntry; ++c) {
            name[j * kCharsPerNameEntry + c] = le16(entry + 2 + 2 * c);
        }
    }
    // The driver reads a name entry's characters up to a zero: exactly nameLen must be there.
    bool fullLast = nameLen == nameEntries * kCharsPerNameEntry;
    if ((!fullLast && name[nameLen] != 0) ||
        std::find(name, name + nameLen, uint16_t{0}) != name + nameLen) {
        unsure_ = true;
        return;
    }
    names_.fold(name, nameLen);

    uint32_t index = entryCount_++;
    ExfatEntry &e = entries_[index];
    e.attributes = le16(file + 4);
    e.noFatChain = (stream[1] & kNoFatChainFlag) != 0;
    e.validLength = le64(stream + 8);
    e.firstCluster = le32(stream + 20);
    e.dataLength = le64(stream + 24);
    e.checksumGood = setChecksum(file, 1 + secondaries) == le16(file + 2);
    // A set whose hash does not fit its name is never found by the driver, though its readdir
    // shows it; one with a bad checksum is one that a power cut tore, or that the driver may
    // refuse: either way the name is held, and the status call answers for it.
    bool hashGood = nameHash(name, nameLen) == le16(stream + 4);
    names_.add(name, nameLen, index, !e.checksumGood || !hashGood);
}

// Follows the driver's look-up: sets up to the first entry never used (the end of the folder for
// both readdir and look-up), each starting at a file entry; deleted and other entries between
// them match nothing.
bool ExfatFolderIndex::parse(const uint8_t *data, std::size_t len, const uint16_t *upcase) {
    clear();
    std::size_t count = len / kEntryBytes;
    if (count == 0) return true;
    // A set takes 3 entries at least, and 1 per 15 characters of its name.
    std::size_t sets = count / 3 + 1;
    entries_ = static_cast<ExfatEntry *>(sys.malloc(sets * sizeof(ExfatEntry)));
    bool named =
        names_.start(count, count * kCharsPerNameEntry, kMaxNameChars, UpcaseTable{upcase});
    if (entries_ == nullptr || !named) {
        clear();
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        uint8_t type = data[i * kEntryBytes];
        if (type == kEndOfFolder) break;
        if (type == kFileEntry) indexSet(data, i, count);
    }
    starts_ = static_cast<uint32_t *>(sys.malloc((entryCount_ + 1) * sizeof(uint32_t)));
    if (starts_ == nullptr) {
        clear();
        return false;
    }
    startCount_ = 0;
    for (uint32_t i = 0; i < entryCount_; ++i) {
        if (beginsAtItsCluster(entries_[i])) starts_[startCount_++] = entries_[i].firstCluster;
    }
    std::sort(starts_, starts_ + startCount_);
    return true;
}

bool ExfatFolderIndex::holdsStartOf(uint32_t cluster) const {
    return starts_ != nullptr && std::binary_search(starts_, starts_ + startCount_, cluster);
}

// What the folder holds under name; Unknown in a folder that is unsure.
Holding ExfatFolderIndex::holding(const char *name, uint32_t &entry) const {
    return unsure_ ? Holding::Unknown : names_.holding(name, entry);
}

const ExfatEntry *ExfatFolderIndex::find(const char *name) const {
    uint32_t entry;
    return holding(name, entry) == Holding::One ? &entries_[entry] : nullptr;
}

bool ExfatFolderIndex::lacks(const char *name) const {
    uint32_t entry;
    return holding(name, entry) == Holding::None;
}

}  // namespace dcf
