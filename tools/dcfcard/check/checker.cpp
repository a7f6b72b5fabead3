// The check's order of passes and what they share: its findings and the folders' reads.
#include "checker.hpp"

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
#include "findings.hpp"
#include "layout.hpp"
#include "mp4_boxes.hpp"
#include "output.hpp"
#include "units.hpp"

namespace dcfcard::checking {

CheckResult Checker::run() {
    for (const CameraList &list : lists_) {
        checkCounters(list);
        checkRecordings(list);
        checkSlots(list);
    }
    for (const CameraList &list : lists_) {
        scanCameraFolder(list);
        scanSubFolder(list);
    }
    for (int db : kCardCategories) scanCategoryFolder(db);
    scanGpsFolder();
    checkCardRoot(result_, videos_);
    checkPairs();
    checkRoom();
    checkSlotPools();
    noteCamerasLeftOut();
    return std::move(result_);
}

void Checker::add(Kind kind, const std::string &path, std::string text, std::string remedy) {
    addFinding(result_.findings, kind, path, std::move(text), std::move(remedy));
}

void Checker::note(Kind kind, const std::string &path, std::string text) {
    result_.notes.push_back({kind, path, std::move(text), {}});
}

// The entries of a folder of the layout, by name. A folder that is missing has none; one
// that cannot be listed is a finding, so that "clean" never stands for "not looked at".
std::vector<Entry> Checker::entriesOf(const std::string &relative) {
    std::string folder = cardPath(relative);
    const Listing &listing = listingOf(folder);
    int error = listing.error;
    if (error != 0 && error != ENOENT) {
        add(Kind::Unreadable, folder, relative + " cannot be read: " + std::strerror(error),
            error == EACCES ? kReadAccess : kFileSystemCheck);
    }
    std::vector<Entry> entries = listing.entries;
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return entries;
}

// The folder's one read, made at the first question about it.
const Listing &Checker::listingOf(const std::string &folder) {
    auto it = listings_.find(folder);
    if (it == listings_.end()) it = listings_.emplace(folder, readListing(folder, fatCard_)).first;
    return it->second;
}

// The file type behind links of what lies at path, 0 when nothing or its status cannot be
// read: from its folder's read, or a status call where that folder cannot be listed.
mode_t Checker::typeAt(const std::string &path) {
    const Listing &listing = listingOf(folderOf(path));
    if (listing.error != 0) return typeOf(path);
    const Entry *entry = listing.find(std::string(baseName(path)));
    return entry == nullptr ? 0 : entry->type;
}

}  // namespace dcfcard::checking
