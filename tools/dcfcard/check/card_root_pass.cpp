// The pass over the card root.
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

namespace dcfcard::checking {
namespace {

// What a file system's check leaves at the root: lost cluster chains saved as FSCKnnnn.REC
// (fsck.fat), a LOST+FOUND folder (fsck.exfat), FOUND.nnn folders (a PC's disk check).
bool isCheckLeftover(const std::string &name) {
    std::string upper;
    for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "LOST+FOUND") return true;
    // A PC's disk check saves lost chains as FOUND.nnn folders.
    if (upper.size() == 9 && upper.rfind("FOUND.", 0) == 0 &&
        std::all_of(upper.begin() + 6, upper.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return upper.size() == 12 && upper.rfind("FSCK", 0) == 0 && upper.compare(8, 4, ".REC") == 0 &&
           std::all_of(upper.begin() + 4, upper.begin() + 8,
                       [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The entries at the card root that are no part of the layout, and a missing GPS folder with
// the tracks it held: those of the catalogue's `videos` (-1: not catalogued).
void checkCardRoot(CheckResult &result, long videos) {
    std::set<std::string> layout = {kGpsFolder};
    for (int db : kCardCategories) layout.insert(categoryFolder(db));
    DIR *dir = opendir(DCF_ROOT);
    if (dir == nullptr) {
        addFinding(result.findings, Kind::Unreadable, DCF_ROOT,
                   std::string("the card root cannot be read: ") + std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    bool gpsFolder = false;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == kGpsFolder) gpsFolder = true;
        if (name != "." && name != ".." && layout.count(name) == 0) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (isCheckLeftover(name)) {
            addFinding(result.findings, Kind::CheckLeftover, cardPath(name),
                       name + " was left at the card root by the file system's check");
        } else {
            addFinding(result.findings, Kind::Stray, cardPath(name),
                       name + " lies at the card root and is no part of the card layout");
        }
    }
    if (!gpsFolder) {
        std::string tracks = videos > 0 ? ": the GPS tracks of the catalogue's " +
                                              std::to_string(videos) + " videos went with it"
                                        : "";
        addFinding(result.findings, Kind::MissingLayout, cardPath(kGpsFolder),
                   std::string(kGpsFolder) + " is missing" + tracks, kMountCreates);
    }
}

// A card that was never formatted: no category folder and no GPS folder.
bool isBlankCard() {
    struct stat st {};
    if (lstat(cardPath(kGpsFolder).c_str(), &st) == 0) return false;
    for (int db : kCardCategories) {
        if (lstat(cardPath(categoryFolder(db)).c_str(), &st) == 0) return false;
    }
    return true;
}

}  // namespace dcfcard::checking
