#include "repair.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "DCF.h"
#include "card.hpp"
#include "output.hpp"

namespace dcfcard {
namespace {

const char *const kGiveConfiguration =
    "give the recorder's configuration (--config FILE, or the options of dcfcard format)";

// Without the recorder's configuration the card alone must show each mode that the repair
// writes: a category folder or marker that is lost, where the category's slot files or sub
// folders do not prove its mode, is no guess worth a marker that the recorder's own mount would
// refuse for good. The layout as the card shows it, with a line for each mode the card proves
// in `proven`; or the reasons for changing nothing.
std::vector<std::string> unprovenModes(LayoutSurvey &survey, int cameras,
                                       std::vector<std::string> &proven) {
    std::vector<std::string> unproven;
    // A blank card: DCF_Repair changes nothing and says so.
    bool blank = std::count_if(survey.gaps.begin(), survey.gaps.end(),
                               [](const LayoutGap &g) {
                                   return g.what == LayoutGap::CategoryFolder;
                               }) == std::ssize(kCardCategories) &&
                 access(cardPath(kGpsFolder).c_str(), F_OK) != 0;
    if (blank) return unproven;
    for (const LayoutGap &gap : survey.gaps) {
        // A file in a folder's place: DCF_Repair refuses it and says where.
        if (gap.what == LayoutGap::CameraFolder || gap.what == LayoutGap::NotAFolder) continue;
        std::string name = categoryFolder(gap.db);
        if (gap.what == LayoutGap::CategoryFolder) {
            unproven.push_back(name + " is missing, and the card does not show its mode");
            continue;
        }
        ModeEvidence evidence = modeEvidence(gap.db, cameras);
        std::optional<bool> formatFree = evidence.provenFormatFree();
        if (formatFree) {
            survey.layout.formatFree[gap.db] = *formatFree;
            proven.push_back(name + " lost its marker; its " +
                             (*formatFree ? "slot files show the format-free mode"
                                          : "sub folders show the plain mode"));
            continue;
        }
        unproven.push_back(name + " lost its marker, and " +
                           (evidence.slotFiles ? "holds both slot files and a sub folder"
                                               : "holds no slot file and no sub folder") +
                           " to show its mode");
    }
    return unproven;
}

// Why DCF_Repair refused or failed, errno its kind, in the user's words with what to do.
std::string refusal(int error, int cameras) {
    switch (error) {
        case EUCLEAN: {
            std::string entries;
            for (const UnreadableEntry &e : unreadableEntries(cameras)) {
                entries += (entries.empty() ? "" : ", ") + printable(e.path) + " (" +
                           std::strerror(e.error) + ")";
            }
            return (entries.empty() ? std::string("the entries named above")
                                    : "the status of " + entries) +
                   " cannot be read: " + kFileSystemCheck + ", then repair again";
        }
        case EMEDIUMTYPE:
            return "the card's layout does not fit the configuration (named above): the "
                   "recorder's mount would refuse the marker; dcfcard check with the same "
                   "configuration tells what to do";
        case ENOTDIR:
            return "a file or link lies where a folder belongs (named above): move it off the "
                   "card, then repair again";
        case ENAMETOOLONG:
            return "a path of the layout does not fit (named above)";
    }
    return std::string("a change failed: ") + std::strerror(error) +
           "; what was made stays, and repair again makes the rest";
}

}  // namespace

int repairCard(int cameras, const Configuration &config, std::ostream &out, std::ostream &err) {
    bool configured = config.given();
    if (configured) {
        configureTable(config, cameras);
        std::string conflicts;
        for (const LayoutConflict &c : layoutConflicts(cameras, true)) {
            if (!c.mendable) conflicts += "\n  " + printable(c.text) + "; remedy: " + c.remedy;
        }
        if (!conflicts.empty()) {
            err << "dcfcard repair: nothing changed: the card contradicts the configuration:"
                << conflicts << "\n";
            return kExitFindings;
        }
    } else {
        LayoutSurvey survey = surveyLayout(cameras);
        std::vector<std::string> proven;
        std::vector<std::string> unproven = unprovenModes(survey, cameras, proven);
        if (!unproven.empty()) {
            err << "dcfcard repair: nothing changed: the card does not show every mode that the "
                   "repair would write:";
            for (const std::string &why : unproven) err << "\n  " << printable(why);
            err << "\n  " << kGiveConfiguration << "\n";
            return kExitFindings;
        }
        for (const std::string &line : proven) out << "repair: " << printable(line) << "\n";
        applyLayout(survey.layout);
        // The card does not tell the share of each pool that the recorder configured: no pool
        // is filled, a card without recordings keeps the slot files a cut left it.
        for (int db : kCardCategories) g_sDB[db].proportion = 0;
    }
    LibraryOutput library;
    int result = DCF_Repair(cameras);
    int error = errno;
    library.end();
    out << printable(library.text(), true);
    if (result == -2) {
        err << "dcfcard repair: blank card: format it with dcfcard format\n";
        return kExitFindings;
    }
    if (result != 0) {
        err << "dcfcard repair: the card was not repaired: " << refusal(error, cameras) << "\n";
        return kExitFindings;
    }
    try {
        if (configured) {
            mountConfigured(cameras);
        } else {
            mountCatalogue(cameras);
        }
    } catch (const CardError &e) {
        err << "dcfcard repair: " << e.what() << "\n";
        return kExitFindings;
    }
    DCF_UnMount();
    out << "the card mounts\n";
    return kExitOk;
}

}  // namespace dcfcard
