#include "card/fat_folder.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "catalogue/layout.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

constexpr std::size_t kEntryBytes = 32;
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrFolder = 0x10;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint8_t kLastSlot = 0x40;
constexpr int kMaxSlots = 20;  // 255 characters of 13 per slot
constexpr int kCharsPerSlot = 13;
constexpr int kMaxLongChars = kMaxSlots * kCharsPerSlot;
constexpr uint8_t kLowerBase = 0x08;
constexpr uint8_t kLowerExtension = 0x10;
// The driver's limit for a folder: 65,536 entries.
constexpr std::size_t kMaxFolderBytes = 65536 * kEntryBytes;
constexpr uint32_t kFatMask = 0x0FFFFFFF;
constexpr uint32_t kEndOfChain = 0x0FFFFFF7;  // the driver ends a chain here and above
constexpr uint32_t kFirstCluster = 2;
// The first recordings of every folder keep their status call and are compared with their
// entries before any entry is trusted.
constexpr int kSamplesPerFolder = 2;

uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

char fold(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

uint64_t hashOf(const char *name, std::size_t len) {
    uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < len; ++i) {
        h = (h ^ static_cast<uint8_t>(fold(name[i]))) * 1099511628211ull;
    }
    return h;
}

// a was made up after b by the driver's counter of inode numbers (32 bits, wrapping).
bool isAfter(uint32_t a, uint32_t b) {
    uint32_t d = a - b;
    return d != 0 && d < (1u << 31);
}

bool isPowerOfTwo(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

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
            out[len++] = (entry[12] & lowerFlag) != 0 ? fold(c) : c;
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

// The long name up to its terminator, when every character is ASCII; else 0.
std::size_t longName(const uint16_t *chars, char *out) {
    std::size_t len = 0;
    while (len < static_cast<std::size_t>(kMaxLongChars) && chars[len] != 0) {
        if (chars[len] >= 0x80) return 0;
        out[len] = static_cast<char>(chars[len]);
        ++len;
    }
    return len;
}

// Characters of one long-name slot, at their place in the name.
void takeSlotChars(const uint8_t *slot, uint16_t *chars) {
    static constexpr int kOffsets[kCharsPerSlot] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (int i = 0; i < kCharsPerSlot; ++i) chars[i] = le16(slot + kOffsets[i]);
}

bool isFree(const uint8_t *entry) {
    return entry[0] == 0 || entry[0] == kDeleted;
}

// Names that need no conversion to be found: the characters of recording and short names.
bool isPlainName(const char *name) {
    std::size_t len = 0;
    for (const char *p = name; *p != '\0'; ++p, ++len) {
        char c = *p;
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.' || c == '~';
        if (!plain) return false;
    }
    // The driver's look-up cuts trailing dots.
    return len > 0 && name[len - 1] != '.';
}

}  // namespace

// ---- The folder index ----

struct FatFolderIndex::Key {
    uint64_t hash;
    uint32_t name;    // offset in names_
    uint16_t length;  // 0: empty slot
    bool ambiguous;
    uint32_t entry;
};

FatFolderIndex::~FatFolderIndex() {
    clear();
}

void FatFolderIndex::clear() {
    sys.free(entries_);
    sys.free(keys_);
    sys.free(names_);
    entries_ = nullptr;
    keys_ = nullptr;
    names_ = nullptr;
    entryCount_ = 0;
    keyMask_ = 0;
    namesUsed_ = namesCap_ = 0;
}

FatFolderIndex::Key *FatFolderIndex::slotOf(const char *name, std::size_t len,
                                            uint64_t hash) const {
    for (std::size_t i = hash & keyMask_;; i = (i + 1) & keyMask_) {
        Key &k = keys_[i];
        if (k.length == 0) return &k;
        if (k.hash != hash || k.length != len) continue;
        const char *held = names_ + k.name;
        std::size_t j = 0;
        while (j < len && held[j] == fold(name[j])) ++j;
        if (j == len) return &k;
    }
}

void FatFolderIndex::addKey(const char *name, std::size_t len, uint32_t entry) {
    uint64_t hash = hashOf(name, len);
    Key *k = slotOf(name, len, hash);
    if (k->length != 0) {
        // One entry may answer to one name twice (long and short name alike); two may not.
        if (k->entry != entry) k->ambiguous = true;
        return;
    }
    k->hash = hash;
    k->name = static_cast<uint32_t>(namesUsed_);
    k->length = static_cast<uint16_t>(len);
    k->ambiguous = false;
    k->entry = entry;
    for (std::size_t i = 0; i < len; ++i) names_[namesUsed_++] = fold(name[i]);
}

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
    if (shortLen > 0) addKey(name, static_cast<std::size_t>(shortLen), at);
    if (hasLongName) {
        std::size_t len = longName(chars, name);
        if (len > 0) addKey(name, len, at);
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
    std::size_t tableSize = 16;
    while (tableSize < count * 4) tableSize <<= 1;
    entries_ = static_cast<FatEntry *>(sys.malloc(count * sizeof(FatEntry)));
    keys_ = static_cast<Key *>(sys.malloc(tableSize * sizeof(Key)));
    // Each entry holds at most 13 characters of a long name or 12 of a short one.
    namesCap_ = count * 2 * kCharsPerSlot;
    names_ = static_cast<char *>(sys.malloc(namesCap_));
    if (entries_ == nullptr || keys_ == nullptr || names_ == nullptr) {
        clear();
        return false;
    }
    std::memset(keys_, 0, tableSize * sizeof(Key));
    keyMask_ = tableSize - 1;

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
                    if (isFree(e) || (e[11] & kAttrVolume) != 0) continue;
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
            if ((e[11] & kAttrVolume) != 0 || isFree(e)) continue;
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
    if (keys_ == nullptr || !isPlainName(name)) return nullptr;
    std::size_t len = std::strlen(name);
    if (len > static_cast<std::size_t>(kMaxLongChars)) return nullptr;
    const Key *k = slotOf(name, len, hashOf(name, len));
    if (k->length == 0 || k->ambiguous) return nullptr;
    return &entries_[k->entry];
}

// ---- The card ----

namespace {

// The device of the file system mounted at the root, from the mount table: the whole file
// system (its root mounted, no bind of a folder), of type vfat, with inode numbers that
// readdir makes up afresh for entries not in memory (not with nfs=nostale_ro).
bool cardDeviceName(dev_t device, char *out, std::size_t outLen) {
    int fd = sys.open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    static constexpr std::size_t kTableBytes = 1 << 18;
    char *table = static_cast<char *>(sys.malloc(kTableBytes));
    std::size_t used = 0;
    if (table != nullptr) {
        ssize_t n;
        while (used < kTableBytes - 1 && (n = sys.pread(fd, table + used, kTableBytes - 1 - used,
                                                        static_cast<off_t>(used))) > 0) {
            used += static_cast<std::size_t>(n);
        }
        table[used] = '\0';
    }
    sys.close(fd);
    if (table == nullptr) return false;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "%u:%u", major(device), minor(device));
    bool found = false;
    for (char *line = table; line != nullptr && *line != '\0';) {
        char *end = std::strchr(line, '\n');
        if (end != nullptr) *end = '\0';
        // id parent major:minor root mount-point options [optional...] - type source super
        char *dash = std::strstr(line, " - ");
        char *field[5] = {};
        int n = 0;
        if (dash != nullptr) {
            *dash = '\0';
            for (char *save = nullptr, *tok = strtok_r(line, " ", &save); tok != nullptr && n < 5;
                 tok = strtok_r(nullptr, " ", &save)) {
                field[n++] = tok;
            }
        }
        char type[16], source[256], super[1024];
        if (n == 5 && std::strcmp(field[2], wanted) == 0 && std::strcmp(field[3], "/") == 0 &&
            std::strcmp(field[4], kRoot) == 0 &&
            std::sscanf(dash + 3, "%15s %255s %1023s", type, source, super) == 3 &&
            std::strcmp(type, "vfat") == 0 && std::strstr(super, "nfs=nostale_ro") == nullptr &&
            std::strchr(source, '\\') == nullptr && std::strlen(source) < outLen) {
            std::memcpy(out, source, std::strlen(source) + 1);
            found = true;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    sys.free(table);
    return found;
}

}  // namespace

FatFastPath::~FatFastPath() {
    if (device_ >= 0) sys.close(device_);
}

// Opens the card's block device read-only and reads its geometry, which must agree with what
// the driver reports for the mounted card. (The driver's statfs would count the free clusters
// over the whole FAT at its first call after a mount; the cluster size that its status calls
// report costs nothing.)
bool FatFastPath::openCard() {
    struct stat root;
    if (sys.stat(kRoot, &root) != 0) return false;
    char device[256];
    if (!cardDeviceName(root.st_dev, device, sizeof device)) return false;
    device_ = sys.open(device, O_RDONLY | O_CLOEXEC, 0);
    struct stat dev;
    if (device_ < 0 || sys.fstat(device_, &dev) != 0 || !S_ISBLK(dev.st_mode) ||
        dev.st_rdev != root.st_dev) {
        return false;
    }
    cardDevice_ = root.st_dev;
    uint64_t deviceBytes = 0;
    if (sys.ioctl(device_, BLKGETSIZE64, &deviceBytes) != 0) return false;
    uint8_t boot[512];
    if (sys.pread(device_, boot, sizeof boot, 0) != static_cast<ssize_t>(sizeof boot)) return false;
    uint32_t bps = le16(boot + 11);
    uint32_t spc = boot[13];
    uint32_t reserved = le16(boot + 14);
    uint32_t fats = boot[16];
    uint32_t total = le16(boot + 19) != 0 ? le16(boot + 19) : le32(boot + 32);
    uint32_t fatSectors = le32(boot + 36);
    // FAT32 as the driver tells it: no 16-bit FAT length, a 32-bit one.
    if (!isPowerOfTwo(bps) || bps < 512 || bps > 4096 || !isPowerOfTwo(spc) || reserved == 0 ||
        fats == 0 || le16(boot + 22) != 0 || fatSectors == 0) {
        return false;
    }
    uint64_t dataSector = reserved + static_cast<uint64_t>(fats) * fatSectors;
    if (dataSector >= total) return false;
    uint64_t clusters = (total - dataSector) / spc;
    uint64_t fatEntries = static_cast<uint64_t>(fatSectors) * bps / 4;
    if (clusters > fatEntries - kFirstCluster) clusters = fatEntries - kFirstCluster;
    clusterBytes_ = bps * spc;
    fatOffset_ = static_cast<uint64_t>(reserved) * bps;
    dataOffset_ = dataSector * bps;
    clusterCount_ = static_cast<uint32_t>(clusters);
    rootCluster_ = le32(boot + 44) & kFatMask;
    return clusters > 0 && clusters < kEndOfChain - 1 && clusterBytes_ <= (1u << 20) &&
           root.st_blksize == static_cast<blksize_t>(clusterBytes_) &&
           static_cast<uint64_t>(total) * bps <= deviceBytes && rootCluster_ >= kFirstCluster &&
           rootCluster_ < clusterCount_ + kFirstCluster;
}

// The FAT entry of cluster; false when it is no next cluster nor the end of a chain.
bool FatFastPath::readFat(uint32_t cluster, uint32_t &next) {
    uint64_t at = fatOffset_ + static_cast<uint64_t>(cluster) * 4;
    uint64_t block = at & ~static_cast<uint64_t>(sizeof fatBlock_ - 1);
    if (block != fatBlockAt_) {
        if (sys.pread(device_, fatBlock_, sizeof fatBlock_, static_cast<off_t>(block)) !=
            static_cast<ssize_t>(sizeof fatBlock_)) {
            fatBlockAt_ = UINT64_MAX;
            return false;
        }
        fatBlockAt_ = block;
    }
    next = le32(fatBlock_ + (at - block)) & kFatMask;
    return next >= kEndOfChain || (next >= kFirstCluster && next < clusterCount_ + kFirstCluster);
}

// Reads the clusters of a folder's chain into one block (freed by the caller with sys.free).
bool FatFastPath::readChain(uint32_t first, uint8_t *&data, std::size_t &len) {
    data = nullptr;
    len = 0;
    std::size_t limit = kMaxFolderBytes / clusterBytes_ + 1;
    std::size_t clusters = 0;
    for (uint32_t c = first; c < kEndOfChain; ++clusters) {
        if (clusters == limit || c < kFirstCluster || c >= clusterCount_ + kFirstCluster ||
            !readFat(c, c)) {
            return false;  // too long, looping, or broken
        }
    }
    data = static_cast<uint8_t *>(sys.malloc(clusters * clusterBytes_));
    if (data == nullptr) return false;
    uint32_t c = first;
    for (std::size_t i = 0; i < clusters; ++i) {
        uint64_t at = dataOffset_ + static_cast<uint64_t>(c - kFirstCluster) * clusterBytes_;
        if (sys.pread(device_, data + i * clusterBytes_, clusterBytes_, static_cast<off_t>(at)) !=
                static_cast<ssize_t>(clusterBytes_) ||
            (i + 1 < clusters && !readFat(c, c))) {
            sys.free(data);
            data = nullptr;
            return false;
        }
    }
    len = clusters * clusterBytes_;
    return true;
}

// The first cluster of the folder at path below the root, found as the driver finds it.
bool FatFastPath::findFolder(const char *path, uint32_t &cluster) {
    if (std::strncmp(path, kRootSlash, kRootSlashLen) != 0) return false;
    cluster = rootCluster_;
    char component[256];
    for (const char *p = path + kRootSlashLen; *p != '\0';) {
        const char *slash = std::strchr(p, '/');
        std::size_t n = slash != nullptr ? static_cast<std::size_t>(slash - p) : std::strlen(p);
        if (n == 0 || n >= sizeof component) return false;
        std::memcpy(component, p, n);
        component[n] = '\0';
        uint8_t *data;
        std::size_t len;
        if (!readChain(cluster, data, len)) return false;
        FatFolderIndex parent;
        bool parsed = parent.parse(data, len);
        sys.free(data);
        const FatEntry *e = parsed ? parent.find(component) : nullptr;
        if (e == nullptr || (e->attributes & kAttrFolder) == 0) return false;
        cluster = e->firstCluster;
        p += n;
        while (*p == '/') ++p;
    }
    return true;
}

void FatFastPath::beginFolder(const char *path, int dirFd) {
    index_.clear();
    folderReady_ = false;
    samples_ = 0;
    haveFloor_ = false;
    // Read at its first recording: a folder without any costs nothing.
    pending_ = std::strlen(path) < sizeof pendingPath_;
    if (pending_) std::memcpy(pendingPath_, path, std::strlen(path) + 1);
    pendingFd_ = dirFd;
}

void FatFastPath::readPendingFolder() {
    pending_ = false;
    if (state_ == State::Unprobed) state_ = openCard() ? State::Ready : State::Off;
    if (state_ != State::Ready) return;
    struct stat st;
    if (sys.fstat(pendingFd_, &st) != 0 || st.st_dev != cardDevice_) return;
    // The driver writes an inode's length and attributes into its entry only when it writes
    // the inode back: after this, the entries on the card say what the inodes say.
    if (sys.syncfs(pendingFd_) != 0) return;
    uint32_t cluster;
    uint8_t *data;
    std::size_t len;
    if (!findFolder(pendingPath_, cluster) || !readChain(cluster, data, len)) return;
    folderReady_ = index_.parse(data, len);
    sys.free(data);
}

// Inode numbers that readdir gives to entries whose inode is not in memory are made up afresh,
// in increasing order; an entry whose inode is in memory gets that inode's older number.
bool FatFastPath::isFresh(uint64_t dirIno) const {
    return haveFloor_ && dirIno <= UINT32_MAX && isAfter(static_cast<uint32_t>(dirIno), newest_);
}

uint64_t FatFastPath::allocatedBlocks(const FatEntry &entry) const {
    uint64_t rounded =
        (static_cast<uint64_t>(entry.size) + clusterBytes_ - 1) / clusterBytes_ * clusterBytes_;
    return rounded / 512;
}

// The mode of a file depends on its read-only attribute and, with some mount options, on its
// extension; it is learned from the card, one status call for each kind.
FatFastPath::ModeClass *FatFastPath::modeClassOf(const FatEntry &entry, const char *name,
                                                 bool &learned) {
    const char *dot = std::strrchr(name, '.');
    const char *ext = dot != nullptr ? dot + 1 : "";
    char folded[sizeof(ModeClass::extension)];
    std::size_t n = std::strlen(ext);
    if (n >= sizeof folded) return nullptr;
    for (std::size_t i = 0; i <= n; ++i) folded[i] = fold(ext[i]);
    bool readOnly = (entry.attributes & kAttrReadOnly) != 0;
    for (int i = 0; i < modeCount_; ++i) {
        if (modes_[i].readOnly == readOnly && std::strcmp(modes_[i].extension, folded) == 0) {
            learned = true;
            return &modes_[i];
        }
    }
    learned = false;
    if (modeCount_ == kModeClasses) return nullptr;
    ModeClass &m = modes_[modeCount_];
    m.readOnly = readOnly;
    std::memcpy(m.extension, folded, n + 1);
    return &m;
}

// The status call, compared with the entry when readdir's number shows that the inode was not
// in memory (a cached inode may hold a keep-size reservation that its entry does not show).
int FatFastPath::lookUp(int dirFd, const char *name, uint64_t dirIno, const FatEntry &entry,
                        ModeClass *modeClass, bool learned, struct stat &st) {
    if (sys.fstatat(dirFd, name, &st, 0) != 0) return -1;
    if (static_cast<uint64_t>(st.st_ino) == dirIno) return 0;
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_blocks) != allocatedBlocks(entry) ||
        (learned && st.st_mode != modeClass->mode)) {
        // The card and the driver disagree: nothing more of this mount comes from the card.
        state_ = State::Off;
        folderReady_ = false;
        return 0;
    }
    ++samples_;
    if (dirIno <= UINT32_MAX) {
        auto ino = static_cast<uint32_t>(dirIno);
        if (!haveFloor_ || isAfter(ino, newest_)) newest_ = ino;
        haveFloor_ = true;
    }
    if (modeClass != nullptr && !learned) {
        modeClass->mode = st.st_mode;
        ++modeCount_;
    }
    return 0;
}

int FatFastPath::statusOf(int dirFd, const char *name, uint64_t dirIno, struct stat &st) {
    if (pending_) readPendingFolder();
    const FatEntry *entry = folderReady_ ? index_.find(name) : nullptr;
    // Folders and other entries that are no plain file, and files whose entry shows clusters
    // without a length (a reservation), keep their status call.
    if (entry == nullptr || (entry->attributes & (kAttrFolder | kAttrVolume)) != 0 ||
        (entry->size == 0) != (entry->firstCluster == 0)) {
        return sys.fstatat(dirFd, name, &st, 0);
    }
    bool learned = false;
    ModeClass *modeClass = modeClassOf(*entry, name, learned);
    if (samples_ < kSamplesPerFolder || !learned || !isFresh(dirIno)) {
        return lookUp(dirFd, name, dirIno, *entry, modeClass, learned, st);
    }
    newest_ = static_cast<uint32_t>(dirIno);
    std::memset(&st, 0, sizeof st);
    st.st_mode = modeClass->mode;
    st.st_size = entry->size;
    st.st_blocks = static_cast<blkcnt_t>(allocatedBlocks(*entry));
    st.st_dev = cardDevice_;
    st.st_ino = static_cast<ino_t>(dirIno);
    st.st_nlink = 1;
    return 0;
}

}  // namespace dcf
