#include "card/direct/direct_reading.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "catalogue/layout.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

// The first recordings of every folder keep their status call and are compared with their
// entries before any entry is trusted.
constexpr int kSamplesPerFolder = 2;

}  // namespace

void DirectReading::beginFolder(const char *path, int dirFd, Names names) {
    index_.clear();
    exfatIndex_.clear();
    folderReady_ = false;
    names_ = names;
    samples_ = 0;
    absentSamples_ = 0;
    // Read at its first recording: a folder without any costs nothing.
    pending_ = std::strlen(path) < sizeof pendingPath_;
    if (pending_) std::memcpy(pendingPath_, path, std::strlen(path) + 1);
    pendingFd_ = dirFd;
}

// True when the card's inodes were written back to their entries: the driver writes an inode's
// length and attributes into its entry only when it writes the inode back. The sync writes only
// what other writers left pending, which the kernel's own write-back writes within seconds
// anyway; on a card that no one writes it writes nothing. On exFAT it also clears the
// volume-dirty flag, unless the card carried it when it was mounted (the driver keeps that one
// until the unmount): a card flagged dirty is left unsynced by a mount that writes nothing, so
// that neither the flag on the card nor the boot's test of it depends on who looked at the card.
bool DirectReading::syncForReading(int fd) {
    if (writeNothing_ && card_.exfat && card_.exfatVolume.markedDirty()) return false;
    return sys.syncfs(fd) == 0;
}

// Reads the pending folder from the card into the index; the folder stays unread (every status
// a call) where that fails. Its path is followed from the file system's root, which is what the
// process sees only on the card's own mount: a folder bound over it is another folder.
void DirectReading::readPendingFolder() {
    pending_ = false;
    if (state_ == State::Unprobed) state_ = card_.open() ? State::Ready : State::Off;
    if (state_ != State::Ready) return;
    if (!card_.holds(pendingFd_)) return;
    if (!syncForReading(pendingFd_)) return;
    uint8_t *data;
    std::size_t len;
    if (card_.exfat) {
        ExfatFolder folder;
        if (!card_.exfatVolume.folderAt(pendingPath_, folder) ||
            !card_.exfatVolume.readFolder(folder, data, len)) {
            return;
        }
        folderReady_ = exfatIndex_.parse(data, len, card_.exfatVolume.upcase());
    } else {
        uint32_t cluster;
        if (!card_.fat.folderCluster(pendingPath_, cluster) ||
            !card_.fat.readChain(cluster, data, len)) {
            return;
        }
        folderReady_ = index_.parse(data, len);
    }
    sys.free(data);
}

uint32_t DirectReading::clusterBytes() const {
    return card_.clusterBytes();
}

// The clusters that a file of size bytes takes.
uint64_t DirectReading::clustersOf(uint64_t size) const {
    uint64_t cluster = clusterBytes();
    return (size + cluster - 1) / cluster;
}

// The blocks of 512 bytes that the driver reports for a file of the entry's length.
uint64_t DirectReading::allocatedBlocks(const Found &entry) const {
    return entry.clusters * clusterBytes() / 512;
}

// True for the FAT32 entry of name when it is a plain file whose chain of clusters is as long
// as its length: its inode, read afresh or in memory, holds no more (a keep-size reservation of
// an inode in memory, or growth since the entry was written, shows as a longer chain; the FAT is
// read as the driver holds it now). Anything else keeps its status call.
bool DirectReading::foundOnFat(const char *name, Found &found) {
    const FatEntry *entry = index_.find(name);
    if (entry == nullptr || (entry->attributes & (kFatFolder | kFatVolume)) != 0) return false;
    found.size = entry->size;
    found.clusters = clustersOf(entry->size);
    found.readOnly = (entry->attributes & kFatReadOnly) != 0;
    std::memcpy(found.extension, entry->extension, sizeof found.extension);
    return card_.fat.chainLengthIs(entry->firstCluster, found.clusters);
}

// True when cluster is known to be another's: where a file of the folder being read begins, or,
// read once per mount when a file first needs it, where any file or folder of the card begins
// or a folder's entries lie.
bool DirectReading::ownedByAnother(uint32_t cluster) {
    if (exfatIndex_.holdsStartOf(cluster)) return true;
    if (owners_ == Owners::Unread) {
        owners_ = exfatOwners_.read(card_.exfatVolume) ? Owners::Read : Owners::Unknown;
    }
    return owners_ == Owners::Read && exfatOwners_.owned(cluster);
}

// True when the clusters of the file of entry may hold more than clusters now, as the driver
// holds them (its changes not yet written back included). A file in one run of clusters grows
// into the cluster after its run where that one is free, and the driver gives it a FAT chain
// where it is not, whose first new link is the FAT entry of the run's last cluster. A file along
// the FAT grows its chain. (Growth within the last cluster shows nowhere but in the inode, as on
// FAT32.)
bool DirectReading::grownOnExfat(const ExfatEntry &entry, uint64_t clusters) {
    if (clusters == 0) return false;
    if (!entry.noFatChain) return !card_.exfatVolume.chainLengthIs(entry.firstCluster, clusters);
    uint64_t after = entry.firstCluster + clusters;
    if (after > UINT32_MAX) return true;
    uint32_t next = static_cast<uint32_t>(after);
    // The cluster after the run is not the file's: past the heap, another's, or free.
    bool nextElsewhere = !card_.exfatVolume.isCluster(next) || ownedByAnother(next) ||
                         card_.exfatVolume.isFree(next);
    return !nextElsewhere || !card_.exfatVolume.endsHere(next - 1);
}

// True for the exFAT entry set of name when it is a plain file whose length is all written
// (valid and data length agree), on a cluster of the heap where it has any (else the driver
// takes its length as 0), and not grown since its folder was read: the driver gives its status
// from those fields alone (it keeps no reservation beyond the length). Anything else keeps its
// status call.
bool DirectReading::foundOnExfat(const char *name, Found &found) {
    const ExfatEntry *entry = exfatIndex_.find(name);
    if (entry == nullptr || (entry->attributes & kExfatFolder) != 0 ||
        entry->validLength != entry->dataLength ||
        (entry->validLength != 0 && !card_.exfatVolume.isCluster(entry->firstCluster))) {
        return false;
    }
    found.size = entry->validLength;
    found.clusters = clustersOf(entry->validLength);
    found.readOnly = (entry->attributes & kExfatReadOnly) != 0;
    std::memset(found.extension, 0, sizeof found.extension);
    return !grownOnExfat(*entry, found.clusters);
}

// True when the folder read from the card holds nothing that the driver's look-up of name finds.
bool DirectReading::lacksName(const char *name) const {
    return card_.exfat ? exfatIndex_.lacks(name) : index_.lacks(name);
}

// The kind of the file of entry, null when no more kinds can be held; learned tells whether the
// kind's mode is known yet.
DirectReading::ModeClass *DirectReading::modeClassOf(const Found &entry, bool &learned) {
    bool readOnly = entry.readOnly;
    for (int i = 0; i < modeCount_; ++i) {
        if (modes_[i].readOnly == readOnly &&
            std::memcmp(modes_[i].extension, entry.extension, sizeof entry.extension) == 0) {
            learned = true;
            return &modes_[i];
        }
    }
    learned = false;
    if (modeCount_ == kModeClasses) return nullptr;
    ModeClass &m = modes_[modeCount_];
    m.readOnly = readOnly;
    std::memcpy(m.extension, entry.extension, sizeof entry.extension);
    return &m;
}

// True when the status call says what the entry says (a plain file, its blocks and, where
// known, the mode of its kind).
bool DirectReading::agrees(const struct stat &st, const Found &entry, const ModeClass *modeClass,
                           bool learned) const {
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_blocks) == allocatedBlocks(entry) &&
           (!learned || st.st_mode == modeClass->mode);
}

// The card and the driver disagree: nothing more of this mount comes from the card.
void DirectReading::turnOff() {
    state_ = State::Off;
    folderReady_ = false;
}

// Counts an agreeing status call as a sample of the folder and learns the mode of its kind.
void DirectReading::learnFrom(const struct stat &st, ModeClass *modeClass, bool learned) {
    ++samples_;
    if (modeClass != nullptr && !learned) {
        modeClass->mode = st.st_mode;
        ++modeCount_;
    }
}

// The status call, compared with the entry. A call that fails disagrees too: the entry says the
// driver finds a file there.
int DirectReading::sampleStatus(int dirFd, const char *name, const Found &entry,
                                ModeClass *modeClass, bool learned, struct stat &st) {
    if (sys.fstatat(dirFd, name, &st, 0) != 0) {
        turnOff();
        return -1;
    }
    if (agrees(st, entry, modeClass, learned)) {
        learnFrom(st, modeClass, learned);
    } else {
        turnOff();
    }
    return 0;
}

// The status that the driver gives a file of entry.
void DirectReading::answerFromEntry(const Found &entry, const ModeClass &modeClass,
                                    struct stat &st) const {
    std::memset(&st, 0, sizeof st);
    st.st_mode = modeClass.mode;
    st.st_size = static_cast<off_t>(entry.size);
    st.st_blocks = static_cast<blkcnt_t>(allocatedBlocks(entry));
    st.st_dev = card_.device;
    st.st_nlink = 1;
}

// -1 with ENOENT for a name that no entry of the folder answers to; the first ones of each
// folder are status calls, which must agree.
int DirectReading::absence(int dirFd, const char *name, struct stat &st) {
    if (absentSamples_ < kSamplesPerFolder) {
        int ret = sys.fstatat(dirFd, name, &st, 0);
        if (ret == 0 || errno != ENOENT) {
            turnOff();
        } else {
            ++absentSamples_;
        }
        return ret;
    }
    errno = ENOENT;
    return -1;
}

bool DirectReading::firstClusterOf(const char *name, uint32_t &cluster) const {
    if (!folderReady_) return false;
    if (card_.exfat) {
        const ExfatEntry *entry = exfatIndex_.find(name);
        if (entry == nullptr) return false;
        cluster = entry->firstCluster;
        return true;
    }
    const FatEntry *entry = index_.find(name);
    if (entry == nullptr) return false;
    cluster = entry->firstCluster;
    return true;
}

int DirectReading::statusOf(int dirFd, const char *name, struct stat &st) {
    if (pending_) readPendingFolder();
    if (names_ == Names::Sought && folderReady_ && lacksName(name)) {
        return absence(dirFd, name, st);
    }
    Found entry;
    bool found =
        folderReady_ && (card_.exfat ? foundOnExfat(name, entry) : foundOnFat(name, entry));
    if (!found) return sys.fstatat(dirFd, name, &st, 0);
    bool learned = false;
    ModeClass *modeClass = modeClassOf(entry, learned);
    if (samples_ < kSamplesPerFolder || !learned) {
        return sampleStatus(dirFd, name, entry, modeClass, learned, st);
    }
    answerFromEntry(entry, *modeClass, st);
    return 0;
}

}  // namespace dcf
