// The card the tool works on: a private scratch card (the sandbox) or the card mounted at
// /mnt/mmc, the layout read back from it, and the mount of its catalogue.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "DCF.h"
#include "layout.hpp"

namespace dcfcard {

// Exit statuses shared by the commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFindings = 1;  // check found problems; a command failed
inline constexpr int kExitCannot = 2;    // no card, no sandbox, bad arguments, could not check

// The remedy for what only the file system's check mends. One pass of fsck.fat -a can leave an
// entry it could not read in place; the next pass removes it.
inline constexpr const char *kFileSystemCheck =
    "run the file system's check on the card's device (fsck.fat -a, fsck.exfat), again after "
    "each pass that mends something, until one mends nothing more";

// A failure that ends the command with a one-line message and a status.
struct CardError : std::runtime_error {
    CardError(const std::string &message, int exitStatus = kExitCannot)
        : std::runtime_error(message), status(exitStatus) {}
    int status;
};

// Output that cannot be written (standard output, the log): the command ends at once.
struct OutputError : CardError {
    explicit OutputError(const std::string &message) : CardError(message) {}
};

// Enters a private mount namespace (a user namespace too when not root), makes / private, hides
// /mnt under a tmpfs and mounts a fresh tmpfs of `bytes` at /mnt/mmc. Throws CardError with a
// one-line reason when that is not possible; nothing outside the process is touched.
void enterSandbox(uint64_t bytes);

// Throws CardError unless a file system is mounted at /mnt/mmc.
void requireMountedCard();

// Card size and space left for the application, from statvfs of the root.
struct CardSpace {
    uint64_t total = 0;
    uint64_t available = 0;
};
CardSpace cardSpace();
// The bytes of a card of `capacity` bytes that a category with `proportion` percent may fill with
// slot files, as DCF_Format reckons them (capacity * proportion / 100, truncated); 0 for none.
uint64_t categoryShare(uint64_t capacity, int proportion);

// The file system of the card by its statfs magic: "vfat", "exfat", "tmpfs" or "other (0x...)".
std::string cardFileSystem();

// What the card says about the table it was formatted with: each category's marker gives its
// format-free flag, each ".s_" folder a camera's sub files, the slot files their size.
struct CardLayout {
    bool formatFree[DCF_DB_NUM] = {};
    bool subFiles[DCF_DB_NUM][DCF_CAM_NUM] = {};
    uint64_t slotSize[DCF_DB_NUM][DCF_CAM_NUM] = {};
};
// A piece of the layout that the card lacks.
struct LayoutGap {
    enum What { CategoryFolder, Marker, CameraFolder, NotAFolder } what;
    int db;
    int cam;                  // of a camera folder; -1 otherwise
    std::string folder;       // below the card root: "Normal", "Normal/B"
    std::string text;         // what is missing, beginning with the folder: "Normal is missing"
    std::string remedy = {};  // what to do, where a repair alone does not mend it
};
// The layout as far as the card shows it, and every piece it lacks: a category without its
// marker is format-free when its camera folders hold slot files, a missing folder holds nothing,
// a file (or a link to one) where a category or camera folder belongs is a gap that only moving
// it mends, and a lost ".s_" folder cannot be told from one never made. Throws CardError, naming
// the folder and the reason, only when a folder of the layout cannot be read.
struct LayoutSurvey {
    CardLayout layout;
    std::vector<LayoutGap> gaps;
};
LayoutSurvey surveyLayout(int cameras);
// The same, throwing CardError for the first gap as well: the card is not formatted (a category
// folder or its marker missing), or lacks a camera folder. With piecesMayBeLost (for a repair)
// the gaps are no error.
CardLayout readLayout(int cameras, bool piecesMayBeLost = false);
// Writes the layout's flags and slot sizes into g_sDB, so that a mount expects what is there.
// A slot size the card does not show is 0 (every slot file of the camera holds no space).
void applyLayout(const CardLayout &layout);

// An entry of a folder as one read of the folder gives it.
struct Entry {
    std::string name;
    bool isFolder;  // itself, not through a link
    bool isLink;
    mode_t type;  // the file type behind links; 0 when its status cannot be read
    int error;    // why its status cannot be read
};

// One read of a folder: its entries in the order the folder gives them, each file's type from
// its directory entry and, behind a link or where the entry does not tell, from a status call
// relative to the open folder; error is the errno of a folder that cannot be listed (ENOENT: it
// is missing). Names are found as the card's file system finds them: without regard to ASCII
// case on FAT32 and exFAT (foldCase).
struct Listing {
    int error = 0;
    bool foldCase = false;
    std::vector<Entry> entries;
    std::map<std::string, std::size_t> byKey;  // each entry's name as found, to its place

    // The entry that a look-up of name finds, null when none.
    const Entry *find(const std::string &name) const;
};

Listing readListing(const std::string &folder, bool foldCase);

// An entry whose status the mount of `cameras` cameras reads and cannot: a recording name of
// the category in a camera folder, or its sub file. Camera folders that are missing or cannot
// be opened are left out (surveyLayout names them).
struct UnreadableEntry {
    std::string path;  // below the card root
    bool subFile;
    bool danglingLink;  // a link that points nowhere: it holds no data
    int error;          // errno of the status read
};
std::vector<UnreadableEntry> unreadableEntries(int cameras);

// How a command mounts the catalogue: as a recorder does (DCF_Mount, whose clean-ups change the
// card), or for looking only, changing nothing on the card.
enum class MountFor { Recording, Looking };

// Reads the layout, applies it and mounts the catalogue of `cameras` cameras. The library's
// lines go nowhere unless the mount fails; the CardError then names the folder or entry the
// mount could not read, where one can be found, and the library's lines follow.
void mountCatalogue(int cameras, MountFor purpose = MountFor::Recording);
// The same with the table as the caller set it (the recorder's configuration), not the card's.
void mountConfigured(int cameras, MountFor purpose = MountFor::Recording);

}  // namespace dcfcard
