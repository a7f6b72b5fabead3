#include "card/direct/direct_reading.hpp"

#include <cstring>

#include "card/direct/card_mount.hpp"
#include "catalogue/layout.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

// The first recordings of every folder keep their status call and are compared with their
// entries before any entry is trusted.
constexpr int kSamplesPerFolder = 2;

// a was made up after b by the driver's counter of inode numbers (32 bits, wrapping).
bool isAfter(uint32_t a, uint32_t b) {
    uint32_t d = a - b;
    return d != 0 && d < (1u << 31);
}

}  // namespace

// True when the card at the root is a FAT32 file system that can be read from its device.
bool DirectReading::openCard() {
    struct stat root;
    if (sys.stat(kRoot, &root) != 0) return false;
    char device[256];
    if (!cardDeviceName(root.st_dev, device, sizeof device)) return false;
    cardDevice_ = root.st_dev;
    return volume_.open(device, root.st_dev, root.st_blksize);
}

void DirectReading::beginFolder(const char *path, int dirFd) {
    index_.clear();
    folderReady_ = false;
    samples_ = 0;
    haveFloor_ = false;
    // Read at its first recording: a folder without any costs nothing.
    pending_ = std::strlen(path) < sizeof pendingPath_;
    if (pending_) std::memcpy(pendingPath_, path, std::strlen(path) + 1);
    pendingFd_ = dirFd;
}

// Reads the pending folder from the card into the index; the folder stays unread (every status
// a call) where that fails.
void DirectReading::readPendingFolder() {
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
    if (!volume_.folderCluster(pendingPath_, cluster) || !volume_.readChain(cluster, data, len)) {
        return;
    }
    folderReady_ = index_.parse(data, len);
    sys.free(data);
}

// Inode numbers that readdir gives to entries whose inode is not in memory are made up afresh,
// in increasing order; an entry whose inode is in memory gets that inode's older number.
bool DirectReading::isFresh(uint64_t dirIno) const {
    return haveFloor_ && dirIno <= UINT32_MAX && isAfter(static_cast<uint32_t>(dirIno), newest_);
}

// The blocks that the driver reports for a file read afresh from its entry: its length rounded
// up to whole clusters.
uint64_t DirectReading::allocatedBlocks(const FatEntry &entry) const {
    uint64_t cluster = volume_.clusterBytes();
    uint64_t rounded = (static_cast<uint64_t>(entry.size) + cluster - 1) / cluster * cluster;
    return rounded / 512;
}

// The mode of a file depends on its read-only attribute and, with some mount options, on its
// extension; it is learned from the card, one status call for each kind. Null when no more
// kinds can be held; learned tells whether the kind's mode is known yet.
DirectReading::ModeClass *DirectReading::modeClassOf(const FatEntry &entry, const char *name,
                                                     bool &learned) {
    const char *dot = std::strrchr(name, '.');
    const char *ext = dot != nullptr ? dot + 1 : "";
    char folded[sizeof(ModeClass::extension)];
    std::size_t n = std::strlen(ext);
    if (n >= sizeof folded) return nullptr;
    for (std::size_t i = 0; i <= n; ++i) folded[i] = foldAscii(ext[i]);
    bool readOnly = (entry.attributes & kFatReadOnly) != 0;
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

// True when the status call says what the entry says (a plain file, its blocks and, where
// known, the mode of its kind).
bool DirectReading::agrees(const struct stat &st, const FatEntry &entry, const ModeClass *modeClass,
                           bool learned) const {
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_blocks) == allocatedBlocks(entry) &&
           (!learned || st.st_mode == modeClass->mode);
}

// The card and the driver disagree: nothing more of this mount comes from the card.
void DirectReading::turnOff() {
    state_ = State::Off;
    folderReady_ = false;
}

// Counts an agreeing status call as a sample of the folder, raises the floor of fresh inode
// numbers to its own, and learns the mode of its kind.
void DirectReading::learnFrom(const struct stat &st, uint64_t dirIno, ModeClass *modeClass,
                              bool learned) {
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
}

// The status call, compared with the entry when readdir's number shows that the inode was not
// in memory (a cached inode may hold a keep-size reservation that its entry does not show).
int DirectReading::sampleStatus(int dirFd, const char *name, uint64_t dirIno, const FatEntry &entry,
                                ModeClass *modeClass, bool learned, struct stat &st) {
    if (sys.fstatat(dirFd, name, &st, 0) != 0) return -1;
    if (static_cast<uint64_t>(st.st_ino) == dirIno) return 0;
    if (agrees(st, entry, modeClass, learned)) {
        learnFrom(st, dirIno, modeClass, learned);
    } else {
        turnOff();
    }
    return 0;
}

// The status that the driver builds from entry for a file read afresh.
void DirectReading::answerFromEntry(const FatEntry &entry, const ModeClass &modeClass,
                                    uint64_t dirIno, struct stat &st) {
    newest_ = static_cast<uint32_t>(dirIno);
    std::memset(&st, 0, sizeof st);
    st.st_mode = modeClass.mode;
    st.st_size = entry.size;
    st.st_blocks = static_cast<blkcnt_t>(allocatedBlocks(entry));
    st.st_dev = cardDevice_;
    st.st_ino = static_cast<ino_t>(dirIno);
    st.st_nlink = 1;
}

int DirectReading::statusOf(int dirFd, const char *name, uint64_t dirIno, struct stat &st) {
    if (pending_) readPendingFolder();
    const FatEntry *entry = folderReady_ ? index_.find(name) : nullptr;
    // Folders and other entries that are no plain file, and files whose entry shows clusters
    // without a length (a reservation), keep their status call.
    if (entry == nullptr || (entry->attributes & (kFatFolder | kFatVolume)) != 0 ||
        (entry->size == 0) != (entry->firstCluster == 0)) {
        return sys.fstatat(dirFd, name, &st, 0);
    }
    bool learned = false;
    ModeClass *modeClass = modeClassOf(*entry, name, learned);
    if (samples_ < kSamplesPerFolder || !learned || !isFresh(dirIno)) {
        return sampleStatus(dirFd, name, dirIno, *entry, modeClass, learned, st);
    }
    answerFromEntry(*entry, *modeClass, dirIno, st);
    return 0;
}

}  // namespace dcf
