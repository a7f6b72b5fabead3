// The findings of dcfcard check: their kinds' names and their remedies, in one table.
#include "findings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "card.hpp"
#include "units.hpp"

namespace dcfcard::checking {
namespace {

// The remedy of a finding that names none of its own; empty for the kinds that always do.
std::string defaultRemedy(Kind kind) {
    // The switch has no default label, so a compiler that warns about unhandled enumerators can
    // point at a Kind added without a remedy. The text returned here reaches the user only through
    // addFinding, and only when its caller passed an empty remedy.
    switch (kind) {
        case Kind::MissingFile:
        case Kind::Counter:
        case Kind::NextNumber:
        case Kind::Differs:
            return kFreshMount;
        case Kind::SlotNumbering:
            return "rename it to a slot number that no other file holds";
        case Kind::OrphanSub:
        case Kind::EmptyRecording:
            return kDelete;
        case Kind::OrphanGps:
        case Kind::CutLeftover:
            // The folder pass passes its own remedy for both kinds: on vfat and exfat a mount
            // removes such files only under a condition, which checkThenDelete spells out. This
            // short form leaves that condition out, so a caller that relies on it must not be
            // speaking of a FAT card.
            return kMountRemoves;
        case Kind::WrongFolder:
            return "move it into the camera folder of its category";
        case Kind::Untracked:
        case Kind::NotAFile:
        case Kind::Stray:
            return kDeleteOrMoveOff;
        case Kind::BadTime:
            return "keep it (it is catalogued); set the recorder's clock";
        case Kind::Unreadable:
            return kFileSystemCheck;
        case Kind::SlotSpace:
            return "make the slot files anew with their space reserved (fallocate -n -l SIZE)";
        case Kind::BlankCard:
            return kFormat;
        case Kind::CutShort:
            return "keep it (what was recorded before the cut can be recovered), or delete it";
        case Kind::MissingLayout:
            return kRepair;
        case Kind::CheckLeftover:
            return "look into it, then delete it: the file system's check keeps lost data there";
        case Kind::NoRoom:
            return "release protected clips or delete old ones (copy events off the card first)";
        case Kind::Protection:
            return "protect the other clip too, or release both";
        case Kind::Unpaired:
            return "keep it: the other camera's clip of that second is gone, or that camera did "
                   "not record";
        case Kind::TwoNames:
            // reportTwoNames passes an empty remedy when neither name lies in an Event folder, and
            // this text then applies. With a name in Event it brings its own, which says to delete
            // neither.
            return std::string(kFileSystemCheck) + " before deleting either name";
        case Kind::BadChain:
            return std::string(kFileSystemCheck) +
                   " before the recorder writes or deletes it (else the card turns read-only)";
        case Kind::SetAside:
            return std::string(kFileSystemCheck) + "; the next mount then reclaims it";
        case Kind::SplitPair:
        case Kind::SlotShortfall:
        case Kind::NotChecked:
        case Kind::WrongMode:
            // An empty string here means the caller has to supply the remedy, as reportLonely does
            // for a split pair with the exact rename. If it does not, the finding is printed
            // without a remedy, and as null in JSON.
            return "";
    }
    // Reached only by a value that matches no enumerator; without it control would run off the end
    // of a function that must return a string.
    return "";
}

}  // namespace

// On FAT32 and exFAT the mount removes debris only where its chain is sound and its own: after a
// power cut the entry may point at clusters that the FAT marks free or that another name holds.
std::string checkThenDelete() {
    // Checker::mountRemoves() chooses this text for a FAT card and kMountRemoves for the others.
    // The check is named before the second mount because the mount passes over an entry until its
    // chain is sound.
    return std::string(
               "a mount removes it on FAT32 and exFAT once its cluster chain is sound and "
               "its own; where it stays: ") +
           kFileSystemCheck + ", then mount again";
}

// Appends a finding; without a remedy of its own it gets its kind's.
void addFinding(std::vector<Finding> &to, Kind kind, const std::string &path, std::string text,
                std::string remedy) {
    // An empty remedy counts as none given, so a caller cannot suppress its kind's default by
    // passing "". Findings keep the order in which they are added, which is also the order they
    // are printed in. Appending may reallocate the vector, so references to earlier findings do
    // not survive this call.
    to.push_back({kind, path, std::move(text), remedy.empty() ? defaultRemedy(kind) : remedy});
}

// How to make `missing` slot files of `slotSize` bytes (0: the card does not show it): the
// repair with the recorder's configuration fills the pool, or by hand.
std::string slotShortfallRemedy(std::size_t missing, uint64_t slotSize) {
    // With the size unknown, the word SIZE stands in both places of the command for the user to
    // fill in.
    std::string bytes = slotSize > 0 ? std::to_string(slotSize) : std::string("SIZE");
    // Both forms end in "of" so that the length can follow. For 3 the text reads "the 3 missing
    // slot files: .FREEn with free numbers, each of"; 0 would give "the 0 missing slot files", so
    // call this only when some are missing.
    std::string files = missing == 1 ? "the missing slot file: .FREEn with a free number, of"
                                     : "the " + std::to_string(missing) +
                                           " missing slot files: .FREEn with free numbers, each of";
    // The -n of fallocate reserves the blocks without changing the file's length, so the file that
    // touch made stays at length 0.
    return "dcfcard repair --config FILE, the recorder's configuration, fills the pool; or make " +
           files + " length 0 with " + bytes + " bytes reserved (touch FILE; fallocate -n -l " +
           bytes + " FILE)";
}

}  // namespace dcfcard::checking

namespace dcfcard {

// Both output formats print these words, and in JSON they are the value of "kind", so rewording
// one changes what a script reading the output has to match. The strings are literals: the caller
// frees nothing.
const char *kindName(Kind kind) {
    switch (kind) {
        case Kind::MissingFile:
            return "missing file";
        case Kind::Counter:
            return "counter";
        case Kind::NextNumber:
            return "next number";
        case Kind::SlotNumbering:
            return "slot numbering";
        case Kind::OrphanSub:
            return "orphan sub file";
        case Kind::OrphanGps:
            return "orphan GPS track";
        case Kind::WrongFolder:
            return "wrong folder";
        case Kind::Untracked:
            return "untracked";
        case Kind::Differs:
            return "catalogue differs";
        case Kind::NotAFile:
            return "not a file";
        case Kind::BadTime:
            return "impossible time";
        case Kind::Unreadable:
            return "unreadable";
        case Kind::SlotSpace:
            return "slot space";
        case Kind::BlankCard:
            return "blank card";
        case Kind::MissingLayout:
            return "missing layout";
        case Kind::EmptyRecording:
            return "empty recording";
        case Kind::CutShort:
            return "cut short";
        case Kind::Stray:
            return "stray";
        case Kind::CheckLeftover:
            return "check leftover";
        case Kind::CutLeftover:
            return "cut leftover";
        case Kind::NoRoom:
            return "no room";
        case Kind::Protection:
            return "protection differs";
        case Kind::Unpaired:
            return "unpaired";
        case Kind::SplitPair:
            return "split pair";
        case Kind::TwoNames:
            return "two names";
        case Kind::SlotShortfall:
            return "slot shortfall";
        case Kind::NotChecked:
            return "not checked";
        case Kind::BadChain:
            return "bad chain";
        case Kind::SetAside:
            return "set aside";
        case Kind::WrongMode:
            return "wrong mode";
    }
    return "?";
}

// Looks at the findings alone; a kind that was only noted gives false here and is found by
// noted().
bool CheckResult::has(Kind kind) const {
    return std::any_of(findings.begin(), findings.end(),
                       [kind](const Finding &f) { return f.kind == kind; });
}

bool CheckResult::noted(Kind kind) const {
    return std::any_of(notes.begin(), notes.end(),
                       [kind](const Finding &f) { return f.kind == kind; });
}

}  // namespace dcfcard
