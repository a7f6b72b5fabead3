// The direct reading of a cold FAT32 or exFAT camera or sub folder: the status of its recordings
// or sub files at the cost of reading the folder once. The FAT driver finds each name by scanning
// its folder from the first entry, so a status call per file makes a cold mount quadratic; the
// exFAT driver's look-up resumes where the last one ended, yet each call still reads the file's
// entry set again. The length and the attributes that such a call returns are stored in the
// folder's own directory entries:
// this reads the folder's clusters from the card's block device (through the page cache the driver
// itself uses, read-only) and answers the status of the names asked from there, where the trust
// rules prove the answer equal to the driver's: each file system's own in its folder reading, the
// samples and the kinds of file here. Anything it cannot prove keeps its status call; a
// disagreement turns the reading off for the rest of the mount.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

#include "DCF.h"
#include "card/direct/card_volume.hpp"
#include "card/direct/exfat_folder_reading.hpp"
#include "card/direct/fat_folder_reading.hpp"
#include "card/direct/folder_reading.hpp"

namespace dcf {

// One per mount call.
class DirectReading {
  public:
    // Out of line, as the folder readings' tables live with the library alone (built without
    // run-time type information).
    DirectReading();
    ~DirectReading();
    DirectReading(const DirectReading &) = delete;
    DirectReading &operator=(const DirectReading &) = delete;

    // Where the names asked of a folder come from: its own readdir (each one was there, so
    // one that the folder read from the card lacks came later and keeps its status call), or
    // elsewhere (one that the folder lacks is answered as absent).
    enum class Names { Listed, Sought };

    // For a mount that writes nothing: the card is synced before a folder is read only where
    // the sync cannot clear exFAT's volume-dirty flag; elsewhere the status calls stand.
    void writeNothing() { writeNothing_ = true; }

    // Starts the folder at path (open as dirFd). It is read from the card, after the card's
    // inodes were written back, at its first status; without success every status of the
    // folder is the status call.
    void beginFolder(const char *path, int dirFd, Names names);

    // The status of name in the folder as fstatat(dirFd, name, st, 0) gives it (0, or -1 with
    // errno), taken from the folder's entry where that is proven equal. An answer from the
    // entry fills st_mode, st_size, st_blocks, st_nlink and st_dev; the other fields are 0. A
    // sought name that no entry answers to gets -1 with ENOENT.
    int statusOf(int dirFd, const char *name, struct stat &st);

    // The first cluster of name's data (0 for a file that holds none) as the folder's entry on
    // the card says it, the card written back before the folder was read; false where the
    // folder was not read from the card or no single entry answers to the name.
    bool firstClusterOf(const char *name, uint32_t &cluster) const;

  private:
    using Found = FoundEntry;

    // The mode that the driver gives to one kind of file: by its read-only attribute and, under
    // the mount option showexec, by its short name's extension. Learned from a status call.
    struct ModeClass {
        bool readOnly;
        uint8_t extension[3];
        mode_t mode;
    };
    static constexpr int kModeClasses = 8;

    bool syncForReading(int fd);
    void readPendingFolder();
    int absence(int dirFd, const char *name, struct stat &st);
    int sampleStatus(int dirFd, const char *name, const Found &entry, ModeClass *modeClass,
                     bool learned, struct stat &st);
    bool agrees(const struct stat &st, const Found &entry, const ModeClass *modeClass,
                bool learned) const;
    void learnFrom(const struct stat &st, ModeClass *modeClass, bool learned);
    void turnOff();
    void answerFromEntry(const Found &entry, const ModeClass &modeClass, struct stat &st) const;
    ModeClass *modeClassOf(const Found &entry, bool &learned);
    uint64_t allocatedBlocks(const Found &entry) const;
    uint32_t clusterBytes() const;

    enum class State { Unprobed, Ready, Off };
    State state_ = State::Unprobed;
    bool writeNothing_ = false;
    CardVolume card_;
    FatFolderReading fatReading_{card_};
    ExfatFolderReading exfatReading_{card_};
    FolderReading *reading_ = nullptr;  // the one of the card's file system, once it is open

    // The folder being read.
    bool pending_ = false;
    char pendingPath_[DCF_PATH_LEN];
    int pendingFd_ = -1;
    bool folderReady_ = false;
    Names names_ = Names::Listed;
    int samples_ = 0;        // status calls of this folder that agreed with its entries
    int absentSamples_ = 0;  // status calls of this folder that agreed that a name is absent
    // Per mount: the modes of the kinds of file met so far.
    ModeClass modes_[kModeClasses] = {};
    int modeCount_ = 0;
};

}  // namespace dcf
