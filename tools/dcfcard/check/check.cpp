// dcfcard check: the card as it lies, then its catalogue, against the recorder's configuration.
#include "check.hpp"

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
#include "card_names.hpp"
#include "checker.hpp"
#include "findings.hpp"
#include "layout.hpp"
#include "mp4_boxes.hpp"
#include "output.hpp"
#include "units.hpp"

namespace dcfcard {
namespace {

using namespace checking;

// The findings of a card that cannot be catalogued as it lies: what stops the mount, and the
// card root. The catalogue and the folders it covers are checked once the card is mended.
void checkUnmountable(CheckResult &result, const LayoutSurvey &survey,
                      const std::vector<UnreadableEntry> &unreadable) {
    for (const LayoutGap &gap : survey.gaps) {
        addFinding(result.findings, Kind::MissingLayout, cardPath(gap.folder), gap.text,
                   gap.remedy);
    }
    // An entry that fails here keeps the card from mounting, so the finding names that
    // consequence. The error number is only put into words when the entry is not a dangling link.
    for (const UnreadableEntry &e : unreadable) {
        std::string what = e.danglingLink ? " is a link that points nowhere"
                                          : std::string(": its status cannot be read (") +
                                                std::strerror(e.error) + ")";
        // The cause picks the remedy: a dangling link is for the repair, EACCES is a matter of
        // rights, and another error, such as EIO, sends the user to a file system check.
        const char *remedy = e.danglingLink      ? kRepair
                             : e.error == EACCES ? kReadAccess
                                                 : kFileSystemCheck;
        addFinding(result.findings, Kind::Unreadable, cardPath(e.path),
                   (e.subFile ? "sub file " : "") + e.path + what + ", so the card does not mount",
                   remedy);
    }
    // No video count is passed because nothing has been catalogued, so a missing GPS folder is
    // reported without a number of lost tracks.
    checkCardRoot(result);
    // This is a note rather than a finding: the exit status depends on findings alone.
    result.notes.push_back({Kind::NotChecked,
                            DCF_ROOT,
                            "the catalogue and the camera folders are checked once the card "
                            "mounts again",
                            {}});
}

// Where the card contradicts the recorder's configuration (given) or its own evidence, looked at
// before the check sets the table from the card. Without the configuration, a lost marker that
// the card does not prove is repaired with the configuration only.
void checkAgainstConfiguration(CheckResult &result, const std::vector<LayoutConflict> &conflicts,
                               bool configured, int cameras) {
    for (const LayoutConflict &c : conflicts) {
        addFinding(result.findings, c.mendable ? Kind::MissingLayout : Kind::WrongMode,
                   cardPath(categoryFolder(c.db)), c.text, c.remedy);
    }
    // This loop runs after checkCard, so it sees the gaps found by the survey as well as the
    // conflicts added just above.
    for (Finding &f : result.findings) {
        if (configured || f.kind != Kind::MissingLayout || f.remedy != kRepair) continue;
        for (int db : kCardCategories) {
            // Only a finding about the category folder itself is reworded. One about a camera
            // folder below it has a longer path and keeps the plain repair remedy.
            if (f.path == cardPath(categoryFolder(db)) &&
                !modeEvidence(db, cameras).provenFormatFree()) {
                f.remedy =
                    "dcfcard repair --config FILE, the recorder's configuration: the card "
                    "does not show the mode of " +
                    categoryFolder(db);
            }
        }
    }
}

}  // namespace

CheckResult checkCatalogue(int cameras) {
    // run() moves the result out of its Checker, so a Checker serves for one run and each call
    // builds its own.
    return Checker(cameras).run();
}

// Pairs the lists by category and camera, then compares recordings, counters and slot files. The
// lists in held lead: each one is looked up in mounted.
std::vector<Finding> compareCatalogues(const std::vector<CameraList> &held,
                                       const std::vector<CameraList> &mounted) {
    std::vector<Finding> findings;
    std::string at;  // the path the next finding is about
    // The lambda reads the path through a reference at the time of the call, so it must be set
    // before each add.
    auto add = [&](std::string text) { addFinding(findings, Kind::Differs, at, std::move(text)); };
    for (const CameraList &h : held) {
        auto m = std::find_if(mounted.begin(), mounted.end(),
                              [&](const CameraList &l) { return l.db == h.db && l.cam == h.cam; });
        std::string name = listName(h.db, h.cam);
        at = cardPath(cameraFolder(h.db, h.cam));
        if (m == mounted.end()) {
            add(name + ": not mounted again");
            continue;
        }
        // Recordings of the fresh mount not yet matched, by path. Each match is erased below, so
        // what is left at the end was never catalogued. The pointers lead into mounted, which must
        // outlive the map.
        std::map<std::string, const Recording *> fresh;
        for (const Recording &r : m->recordings) fresh[r.path] = &r;
        for (const Recording &r : h.recordings) {
            at = r.path;
            auto it = fresh.find(r.path);
            if (it == fresh.end()) {
                add(name + ": " + r.path + " was catalogued, a fresh mount does not list it");
                continue;
            }
            const Recording &f = *it->second;
            auto field = [&](const char *what, uint64_t had, uint64_t now) {
                if (had != now) {
                    add(name + ": " + r.path + ": " + what + " was " + std::to_string(had) +
                        ", a fresh mount reads " + std::to_string(now));
                }
            };
            field("size", r.size, f.size);
            field("subSize", r.subSize, f.subSize);
            field("mode", r.mode, f.mode);
            if (r.subPath != f.subPath) {
                add(name + ": " + r.path + ": sub path was \"" + r.subPath +
                    "\", a fresh mount pairs \"" + f.subPath + "\"");
            }
            // Erasing drops only the map's entry; the recording that f refers to stays in mounted.
            fresh.erase(it);
        }
        for (const auto &[path, r] : fresh) {
            at = path;
            add(name + ": " + path + " is on the card but was not catalogued");
        }
        // The loops above left the path at some recording; the counters belong to the camera
        // folder.
        at = cardPath(cameraFolder(h.db, h.cam));
        if (h.fileCount != m->fileCount) {
            add(name + ": fileCount was " + std::to_string(h.fileCount) +
                ", a fresh mount counts " + std::to_string(m->fileCount));
        }
        // In a format-free list usedSize also counts the slot files at slotSize each, and a file
        // system that drops reservations can change that figure over a remount.
        if (!h.formatFree && h.usedSize != m->usedSize) {
            add(name + ": usedSize was " + std::to_string(h.usedSize) + ", a fresh mount counts " +
                std::to_string(m->usedSize));
        }
        // Sets make the order irrelevant: .FREE0, .FREE1 equals .FREE1, .FREE0. They also hide a
        // slot listed twice, which a differing freeFileCount can still show.
        std::set<std::string> heldSlots(h.slots.begin(), h.slots.end());
        std::set<std::string> freshSlots(m->slots.begin(), m->slots.end());
        if (heldSlots != freshSlots || h.freeFileCount != m->freeFileCount) {
            add(name + ": " + std::to_string(h.slots.size()) + " slot files (freeFileCount " +
                std::to_string(h.freeFileCount) + ") were listed, a fresh mount finds " +
                std::to_string(m->slots.size()) + " (freeFileCount " +
                std::to_string(m->freeFileCount) + ")");
        }
    }
    return findings;
}

CheckResult checkCard(int cameras) {
    CheckResult result;
    // Asked first, since a blank card would otherwise be reported as one gap after another.
    if (isBlankCard()) {
        addFinding(result.findings, Kind::BlankCard, DCF_ROOT,
                   "the card holds no category folder and no " + std::string(kGpsFolder) +
                       ": it was never formatted");
        return result;
    }
    LayoutSurvey survey = surveyLayout(cameras);
    // A card formatted for fewer cameras lacks the same camera folder in every category:
    // readLayout throws the error that says so.
    bool cameraMissingEverywhere =
        !survey.gaps.empty() &&
        std::all_of(survey.gaps.begin(), survey.gaps.end(),
                    [](auto &g) { return g.what == LayoutGap::CameraFolder && g.cam > 0; }) &&
        survey.gaps.size() == std::size(kCardCategories);
    // The error leaves through checkCommand, which prints it and returns kExitCannot instead of
    // listing a gap for each category.
    if (cameraMissingEverywhere) readLayout(cameras);
    std::vector<UnreadableEntry> unreadable = unreadableEntries(cameras);
    if (!survey.gaps.empty() || !unreadable.empty()) {
        checkUnmountable(result, survey, unreadable);
        return result;
    }
    mountCatalogue(cameras, MountFor::Looking);
    // Declared after the mount, so a mount that throws is not undone here. From then on the
    // destructor unmounts on return and on an exception alike, and only once checkCatalogue has
    // finished.
    struct Unmount {
        ~Unmount() { DCF_UnMount(); }
    } unmountWhenDone;
    return checkCatalogue(cameras);
}

int checkCommand(int cameras, CheckOutput output, std::ostream &out, std::ostream &err,
                 const Configuration &config) {
    CheckResult result;
    try {
        if (config.given()) configureTable(config, cameras);
        // The conflicts are kept aside until checkCard is done, because its assignment replaces
        // the whole result.
        std::vector<LayoutConflict> conflicts = layoutConflicts(cameras, config.given());
        result = checkCard(cameras);
        checkAgainstConfiguration(result, conflicts, config.given(), cameras);
    } catch (const CardError &e) {
        err << "dcfcard check: could not check: " << e.what() << "\n";
        return kExitCannot;
    }
    if (output == CheckOutput::Json) {
        printCheckJson(result, out);
    } else {
        printCheck(result, out, output == CheckOutput::FindingsOnly);
    }
    // Notes leave the status at kExitOk; a single finding makes it kExitFindings.
    return result.findings.empty() ? kExitOk : kExitFindings;
}

}  // namespace dcfcard
