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
    OrphanGps,      // a GPS track without its video
    WrongFolder,    // a recording in the folder of another category, or listed elsewhere
    Untracked,      // anything else in a category or camera folder that the catalogue ignores
    Differs,        // the catalogue a recorder held differs from a fresh mount of its card
    NotAFile,       // an entry with a recording name that is a folder, FIFO, device or socket
    BadTime,        // a recording name with an impossible date or time (month 13, hour 25)
    Unreadable,     // a folder of the layout that cannot be listed
    SlotSpace,      // slot files that reserve less than the catalogue counts for them
};

// "missing file", "counter", ... as printed at the start of each finding.
const char *kindName(Kind kind);

struct Finding {
    Kind kind;
    std::string text;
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

// One line per finding and note, then a summary line; with `findingsOnly` the findings alone.
// Names from the card are shown through printable().
void printCheck(const CheckResult &result, std::ostream &out, bool findingsOnly = false);

// The command: mounts, checks, unmounts. 0 clean, 1 findings, 2 could not check.
int checkCard(int cameras, bool findingsOnly, std::ostream &out, std::ostream &err);

}  // namespace dcfcard
