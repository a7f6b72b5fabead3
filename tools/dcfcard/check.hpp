// The comparison of the catalogue with the card: what `dcfcard check` reports.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "catalogue.hpp"

namespace dcfcard {

enum class Kind {
    MissingFile,    // a record, sub path or slot record names a file that is not there
    Counter,        // fileCount, usedSize or freeFileCount differ from their list
    NextNumber,     // nextIndex not above every sequence number of its list
    SlotNumbering,  // a slot number held twice, a slot file without a number; gaps are notes
    OrphanSub,      // a sub file without its recording
    OrphanGps,      // a GPS track without its video, or named for another category than its video
    WrongFolder,    // a recording in the folder of another category, or listed elsewhere
    Untracked,      // anything else in a category or camera folder that the catalogue ignores
    Differs,        // the catalogue a recorder held differs from a fresh mount of its card
    NotAFile,       // an entry with a recording name that is a folder, FIFO, device or socket
    BadTime,        // a recording name with an impossible date or time (month 13, hour 25)
    Unreadable,     // a folder of the layout that cannot be listed, an entry whose status cannot be
                    // read
    SlotSpace,      // slot files that reserve less than the catalogue counts for them
    BlankCard,      // no category folder and no GPS folder: a card never formatted
    MissingLayout,  // a category, camera or GPS folder or a category's marker is missing
    EmptyRecording,  // a recording of 0 bytes
    CutShort,        // an MP4 recording whose boxes run past the end of its file
    Stray,           // a file or folder at the card root that is no part of the layout
    CheckLeftover,   // what the file system's check left at the root (FSCK0000.REC, LOST+FOUND)
    CutLeftover,     // a short-name leftover of a cut ("*~*.MP4") in a camera folder
    NoRoom,          // the next clip finds no room, and loop recording cannot make any
    Protection,      // one camera's clip of a second protected, the other camera's not
    Unpaired,        // a recording without its partner from the other camera
    SplitPair,       // a pair whose two clips lie in two categories: an event move cut short
    TwoNames,        // one clip under the names of two categories: an event move cut short
    SlotShortfall,   // a camera's slot pool holds fewer slot files than the other camera's
    NotChecked,      // a part of the card the check did not look at
    BadChain,        // a file whose cluster chain disagrees with its length (DCF_CheckFileChain)
    SetAside,        // a file that the library set aside for its chain (DCF_SET_ASIDE_PREFIX)
};

// "missing file", "counter", ... as printed at the start of each finding.
const char *kindName(Kind kind);

struct Finding {
    Kind kind;
    std::string path;    // the full path the finding is about; the card root for the card
    std::string text;    // what is wrong, with paths below the card root
    std::string remedy;  // what to do about it: "dcfcard repair", "delete it", ...
};

struct CheckResult {
    std::vector<Finding> findings;
    // States the library itself leaves on a card in use, reported without failing the check:
    // slot numbers with gaps, which follow from taking slots in directory order.
    std::vector<Finding> notes;
    long recordings = 0;
    long subFiles = 0;
    long slotFiles = 0;
    long gpsTracks = 0;
    bool has(Kind kind) const;    // among the findings
    bool noted(Kind kind) const;  // among the notes
};

// Compares the catalogue held for `cameras` cameras with the card. Its counter and nextIndex
// rules are those that hold right after a mount.
CheckResult checkCatalogue(int cameras);

// What a recorder's catalogue (`held`, taken before it unmounted) and a fresh mount of the same
// card (`mounted`) disagree on. Sequence counters are left out: an event move may leave them
// lower in a destination than a fresh mount makes them, and format-free categories count the
// space of a slot taken over for a recording, not the recording's own size.
std::vector<Finding> compareCatalogues(const std::vector<CameraList> &held,
                                       const std::vector<CameraList> &mounted);

// Checks the card mounted at the root without changing it: the card as it lies (a blank card,
// missing pieces of the layout, entries whose status cannot be read, the root), then, when the
// card can be catalogued, the catalogue of a mount that changes nothing. Throws CardError when
// the card cannot be checked (a folder of the layout that cannot be read, a mount that fails
// for a reason the card does not show).
CheckResult checkCard(int cameras);

// One line per finding and note, then a summary line; with `findingsOnly` the findings alone.
// Names from the card are shown through printable().
void printCheck(const CheckResult &result, std::ostream &out, bool findingsOnly = false);

// The result as one JSON object, for scripts: the counts, "clean", and the findings and notes
// with kind, path, text and remedy.
void printCheckJson(const CheckResult &result, std::ostream &out);

enum class CheckOutput {
    Full,          // findings, notes and a summary line
    FindingsOnly,  // the findings alone
    Json,          // one JSON object
};

// The command: checks and prints. 0 clean, 1 findings, 2 could not check.
int checkCommand(int cameras, CheckOutput output, std::ostream &out, std::ostream &err);

}  // namespace dcfcard
