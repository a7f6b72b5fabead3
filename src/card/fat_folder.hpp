// A cold FAT32 camera folder at the cost of reading it once. The FAT driver finds each name by
// scanning its folder from the first entry, so a status call per recording makes a cold mount
// quadratic. The length and the attributes that such a call returns are stored in the folder's
// own directory entries: this reads the folder's clusters from the card's block device (through
// the page cache the driver itself uses, read-only) and answers the status of the names that
// readdir gave from there, where it can prove the answer equal to the driver's. Anything it
// cannot prove keeps its status call.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "DCF.h"

namespace dcf {

// What one short directory entry says about its file.
struct FatEntry {
    uint32_t size;  // length in bytes
    uint32_t firstCluster;
    uint8_t attributes;  // the FAT attribute byte (read-only 0x01, folder 0x10, ...)
};

// The entries of one FAT folder by the names under which the driver's look-up finds them: the
// long name (where the driver takes it) and the short one, compared without regard to case.
// Everything read is outside input: a corrupt folder gives fewer or ambiguous names, never a
// read outside the bytes given.
class FatFolderIndex {
  public:
    FatFolderIndex() = default;
    FatFolderIndex(const FatFolderIndex &) = delete;
    FatFolderIndex &operator=(const FatFolderIndex &) = delete;
    ~FatFolderIndex();

    // Indexes the raw entries of a folder (len / 32 entries, in directory order). False when
    // memory is short; the index is then empty.
    bool parse(const uint8_t *data, std::size_t len);

    // The entry that the driver's look-up of name reaches; null when no entry, or more than
    // one, answers to the name, or when the name is not plain ASCII.
    const FatEntry *find(const char *name) const;

    void clear();

  private:
    struct Key;
    void addKey(const char *name, std::size_t len, uint32_t entry);
    void addEntry(const uint8_t *shortEntry, const uint16_t *longName, bool hasLongName);
    Key *slotOf(const char *name, std::size_t len, uint64_t hash) const;

    FatEntry *entries_ = nullptr;
    uint32_t entryCount_ = 0;
    Key *keys_ = nullptr;
    std::size_t keyMask_ = 0;  // table size - 1 (a power of two)
    char *names_ = nullptr;    // the keys' folded names, one after the other
    std::size_t namesUsed_ = 0;
    std::size_t namesCap_ = 0;
};

// The card's FAT32 file system read directly, for the length of one mount call. It takes part
// only when the card at the root is the whole of a FAT32 file system on a block device whose
// geometry agrees with what the driver reports; otherwise every status is the status call.
class FatFastPath {
  public:
    FatFastPath() = default;
    FatFastPath(const FatFastPath &) = delete;
    FatFastPath &operator=(const FatFastPath &) = delete;
    ~FatFastPath();

    // Starts the folder at path (open as dirFd). It is read from the card, after the card's
    // inodes were written back, at its first status; without success every status of the
    // folder is the status call.
    void beginFolder(const char *path, int dirFd);

    // The status of name in the folder as fstatat(dirFd, name, st, 0) gives it (0, or -1 with
    // errno), taken from the folder's entry where that is proven equal. dirIno is the inode
    // number that readdir gave with the name.
    int statusOf(int dirFd, const char *name, uint64_t dirIno, struct stat &st);

  private:
    struct ModeClass {
        bool readOnly;
        char extension[8];
        mode_t mode;
    };
    static constexpr int kModeClasses = 8;

    bool openCard();
    void readPendingFolder();
    bool readFat(uint32_t cluster, uint32_t &next);
    bool readChain(uint32_t first, uint8_t *&data, std::size_t &len);
    bool findFolder(const char *path, uint32_t &cluster);
    int lookUp(int dirFd, const char *name, uint64_t dirIno, const FatEntry &entry,
               ModeClass *modeClass, bool learned, struct stat &st);
    ModeClass *modeClassOf(const FatEntry &entry, const char *name, bool &learned);
    bool isFresh(uint64_t dirIno) const;
    uint64_t allocatedBlocks(const FatEntry &entry) const;

    enum class State { Unprobed, Ready, Off };
    State state_ = State::Unprobed;
    int device_ = -1;
    dev_t cardDevice_ = 0;
    uint32_t clusterBytes_ = 0;
    uint64_t fatOffset_ = 0;   // bytes
    uint64_t dataOffset_ = 0;  // bytes, cluster 2
    uint32_t clusterCount_ = 0;
    uint32_t rootCluster_ = 0;
    // One block of the FAT, cached while a chain is walked.
    uint8_t fatBlock_[4096];
    uint64_t fatBlockAt_ = UINT64_MAX;

    // The folder being read.
    bool pending_ = false;
    char pendingPath_[DCF_PATH_LEN];
    int pendingFd_ = -1;
    FatFolderIndex index_;
    bool folderReady_ = false;
    int samples_ = 0;         // status calls of this folder that agreed with its entries
    bool haveFloor_ = false;  // a readdir inode number of this folder was proven made up afresh
    uint32_t newest_ = 0;     // the newest such number so far
    // Per mount: the modes of the kinds of file met so far.
    ModeClass modes_[kModeClasses] = {};
    int modeCount_ = 0;
};

}  // namespace dcf
