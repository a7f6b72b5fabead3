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

DirectReading::DirectReading() = default;
DirectReading::~DirectReading() = default;

void DirectReading::beginFolder(const char *path, int dirFd, Names names) {
    if (reading_ != nullptr) reading_->clear();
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
    if (writeNothing_ && reading_->markedDirty()) return false;
    return sys.syncfs(fd) == 0;
}

// Reads the pending folder from the card into the index; the folder stays unread (every status
// a call) where that fails. Its path is followed from the file system's root, which is what the
// process sees only on the card's own mount: a folder bound over it is another folder.
void DirectReading::readPendingFolder() {
    pending_ = false;
    if (state_ == State::Unprobed) {
        state_ = card_.open() ? State::Ready : State::Off;
        if (state_ == State::Ready) {
            reading_ = card_.exfat ? static_cast<FolderReading *>(&exfatReading_) : &fatReading_;
        }
    }
    if (state_ != State::Ready) return;
    if (!card_.holds(pendingFd_)) return;
    if (!syncForReading(pendingFd_)) return;
    folderReady_ = reading_->read(pendingPath_);
}

uint32_t DirectReading::clusterBytes() const {
    return card_.clusterBytes();
}

// The blocks of 512 bytes that the driver reports for a file of the entry's length.
uint64_t DirectReading::allocatedBlocks(const Found &entry) const {
    return entry.clusters * clusterBytes() / 512;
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
    return folderReady_ && reading_->firstClusterOf(name, cluster);
}

int DirectReading::statusOf(int dirFd, const char *name, struct stat &st) {
    if (pending_) readPendingFolder();
    if (names_ == Names::Sought && folderReady_ && reading_->lacks(name)) {
        return absence(dirFd, name, st);
    }
    Found entry;
    if (!folderReady_ || !reading_->found(name, entry)) return sys.fstatat(dirFd, name, &st, 0);
    bool learned = false;
    ModeClass *modeClass = modeClassOf(entry, learned);
    if (samples_ < kSamplesPerFolder || !learned) {
        return sampleStatus(dirFd, name, entry, modeClass, learned, st);
    }
    answerFromEntry(entry, *modeClass, st);
    return 0;
}

}  // namespace dcf
