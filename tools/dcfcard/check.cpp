#include "check.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "card.hpp"
#include "output.hpp"
#include "units.hpp"

namespace dcfcard {
namespace {

bool onCard(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string folderOf(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

struct Entry {
    std::string name;
    bool isFolder;  // itself, not through a link
    mode_t type;    // the file type behind links; 0 when its status cannot be read
};

// What the library would open as a recording, when it is not a regular file: "a folder", ...
const char *notAFile(mode_t type) {
    if (type == 0 || S_ISREG(type)) return nullptr;
    if (S_ISDIR(type)) return "a folder";
    if (S_ISFIFO(type)) return "a FIFO";
    if (S_ISCHR(type) || S_ISBLK(type)) return "a device node";
    if (S_ISSOCK(type)) return "a socket";
    return "not a regular file";
}

mode_t typeOf(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & S_IFMT : 0;
}

// A date and time that a clock can show.
bool possibleTime(const NameFields &f) {
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.hour > 23 || f.minute > 59 || f.second > 59)
        return false;
    bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    int inMonth = f.month == 2 && !leap ? 28 : days[f.month - 1];
    return f.day <= inMonth;
}

// The path below the card root, as findings show it.
std::string onCardName(const std::string &path) {
    std::string root = DCF_ROOT "/";
    return path.rfind(root, 0) == 0 ? path.substr(root.size()) : path;
}

std::string replaceAll(std::string text, const std::string &search, const std::string &by) {
    std::size_t at = 0;
    while ((at = text.find(search, at)) != std::string::npos) {
        text.replace(at, search.size(), by);
        at += by.size();
    }
    return text;
}

// The GPS track of a video, by the library's rule: "Folder/Cam" becomes "GPSdata", "mp4" "TXT".
std::string trackPath(int db, int cam, const std::string &video) {
    return replaceAll(replaceAll(video, cameraFolder(db, cam), kGpsFolder), kVideoExtension,
                      kTrackExtension);
}

int categoryOfPrefix(const std::string &prefix) {
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        if (prefix == g_sDB[db].prefix) return db;
    }
    return -1;
}

// The number of a slot file name ".FREEn"; -1 when what follows ".FREE" is not a number.
long long slotNumber(std::string_view name) {
    std::string_view digits = name.substr(std::string_view(kSlotPrefix).size());
    if (digits.empty() || digits.size() > 9) return -1;
    long long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

class Checker {
  public:
    explicit Checker(int cameras) : lists_(snapshot(cameras)) {}

    CheckResult run() {
        for (const CameraList &list : lists_) {
            checkCounters(list);
            checkRecordings(list);
            checkSlots(list);
            scanCameraFolder(list);
            scanSubFolder(list);
        }
        for (int db : kCardCategories) scanCategoryFolder(db);
        scanGpsFolder();
        return std::move(result_);
    }

  private:
    void add(Kind kind, std::string text) { result_.findings.push_back({kind, std::move(text)}); }

    // The entries of a folder of the layout, by name. A folder that is missing has none; one
    // that cannot be listed is a finding, so that "clean" never stands for "not looked at".
    std::vector<Entry> entriesOf(const std::string &relative) {
        std::vector<Entry> entries;
        std::string folder = cardPath(relative);
        DIR *dir = opendir(folder.c_str());
        if (dir == nullptr) {
            if (errno != ENOENT) {
                add(Kind::Unreadable, relative + " cannot be read: " + std::strerror(errno));
            }
            return entries;
        }
        while (struct dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string path = folder + "/" + name;
            struct stat st {};
            bool isFolder = lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            entries.push_back({name, isFolder, typeOf(path)});
        }
        closedir(dir);
        std::sort(entries.begin(), entries.end(),
                  [](const Entry &a, const Entry &b) { return a.name < b.name; });
        return entries;
    }

    // A recording name on something that is not a file: the catalogue must not hold it.
    void checkIsAFile(const std::string &path, const char *listed) {
        if (const char *what = notAFile(typeOf(path))) {
            add(Kind::NotAFile, onCardName(path) + " has a recording name but is " + what + listed);
        }
    }
    void note(Kind kind, std::string text) { result_.notes.push_back({kind, std::move(text)}); }

    void checkCounters(const CameraList &list) {
        std::string name = listName(list.db, list.cam);
        if (!list.listEnds) add(Kind::Counter, name + ": the list does not end");
        auto count = static_cast<long long>(list.recordings.size());
        if (list.fileCount != count) {
            add(Kind::Counter, name + ": fileCount is " + std::to_string(list.fileCount) +
                                   ", the list holds " + std::to_string(count) + " recordings");
        }
        uint64_t sum = 0;
        for (const Recording &r : list.recordings) sum += uint64_t{r.size} + r.subSize;
        if (list.formatFree) sum += list.slots.size() * list.slotSize;
        if (list.usedSize != sum) {
            add(Kind::Counter, name + ": usedSize is " + std::to_string(list.usedSize) +
                                   ", its recordings, sub files" +
                                   (list.formatFree ? " and slot files" : "") + " add up to " +
                                   std::to_string(sum));
        }
        if (list.formatFree && list.freeFileCount != static_cast<long long>(list.slots.size())) {
            add(Kind::Counter, name + ": freeFileCount is " + std::to_string(list.freeFileCount) +
                                   ", the slot list holds " + std::to_string(list.slots.size()) +
                                   " slot files");
        }
        const Recording *highest = nullptr;
        for (const Recording &r : list.recordings) {
            if (highest == nullptr || r.index > highest->index) highest = &r;
        }
        if (list.nextIndex < 0) {
            add(Kind::NextNumber,
                name + ": nextIndex is negative (" + std::to_string(list.nextIndex) + ")");
        } else if (highest != nullptr && list.nextIndex <= highest->index) {
            add(Kind::NextNumber, name + ": nextIndex is " + std::to_string(list.nextIndex) +
                                      ", not above sequence number " +
                                      std::to_string(highest->index) + " of " +
                                      std::string(baseName(highest->path)));
        }
    }

    void checkRecordings(const CameraList &list) {
        const DCF_DbInfo &entry = g_sDB[list.db];
        std::string name = listName(list.db, list.cam);
        std::string camFolder = cardPath(cameraFolder(list.db, list.cam));
        std::string subFolderPath = cardPath(subFolder(list.db, list.cam));
        for (const Recording &r : list.recordings) {
            std::string at = name + " position " + std::to_string(r.position) + ": ";
            ++result_.recordings;
            recordPaths_.insert(r.path);
            tracks_.insert(trackPath(list.db, list.cam, r.path));
            if (folderOf(r.path) != camFolder) {
                add(Kind::WrongFolder, at + r.path + " is listed here but lies in another folder");
            } else if (auto f = parseName(baseName(r.path)); f && f->prefix != entry.prefix) {
                add(Kind::WrongFolder, at + r.path + " has the prefix " + f->prefix +
                                           ", not the category's " + entry.prefix);
            }
            if (!onCard(r.path)) add(Kind::MissingFile, at + r.path + " is not on the card");
            checkIsAFile(r.path, ", and the catalogue lists it");
            if (auto f = parseName(baseName(r.path)); f && !possibleTime(*f)) {
                add(Kind::BadTime, at + onCardName(r.path) + " is named for an impossible time (" +
                                       nameTime(baseName(r.path)) + ")");
            }
            if (r.subPath.empty()) continue;
            ++result_.subFiles;
            subPaths_.insert(r.subPath);
            if (folderOf(r.subPath) != subFolderPath) {
                add(Kind::WrongFolder,
                    at + "sub file " + r.subPath + " lies outside " + subFolderPath);
            }
            if (!onCard(r.subPath)) {
                add(Kind::MissingFile, at + "sub file " + r.subPath + " is not on the card");
            }
            checkIsAFile(r.subPath, ", and the catalogue lists it as a sub file");
        }
    }

    void checkSlots(const CameraList &list) {
        if (!list.formatFree) return;
        std::string name = listName(list.db, list.cam);
        std::string camFolder = cardPath(cameraFolder(list.db, list.cam));
        std::map<long long, std::vector<std::string>> byNumber;
        checkSlotSpace(list);
        for (const std::string &slot : list.slots) {
            ++result_.slotFiles;
            if (!slotPaths_.insert(slot).second) {
                add(Kind::SlotNumbering, name + ": slot file " + slot + " is listed twice");
                continue;
            }
            if (folderOf(slot) != camFolder) {
                add(Kind::WrongFolder, name + ": slot file " + slot + " lies in another folder");
            }
            if (!onCard(slot))
                add(Kind::MissingFile, name + ": slot file " + slot + " is not on the card");
            std::string file(baseName(slot));
            long long n = isSlotName(file) ? slotNumber(file) : -1;
            if (n < 0) {
                add(Kind::SlotNumbering, name + ": slot file " + file + " carries no number");
                continue;
            }
            if (file != kSlotPrefix + std::to_string(n)) {
                add(Kind::SlotNumbering, name + ": slot file " + file + " is not named " +
                                             kSlotPrefix + std::to_string(n));
            }
            byNumber[n].push_back(file);
        }
        std::string gaps;
        auto count = static_cast<long long>(list.slots.size());
        long long highest = byNumber.empty() ? -1 : byNumber.rbegin()->first;
        for (long long n = 0; n < count; ++n) {
            if (byNumber.count(n) == 0)
                gaps += (gaps.empty() ? "" : ", ") + (kSlotPrefix + std::to_string(n));
        }
        // The mount lists slot files in directory order and name allocation takes the last, so
        // whenever that order differs from the numbers (tmpfs lists the newest first, a FAT
        // folder in use reuses its free entries) the library itself leaves gaps.
        if (!gaps.empty()) {
            note(Kind::SlotNumbering,
                 name + ": " + std::to_string(count) + " slot files numbered with gaps: no " +
                     gaps + " (highest " + kSlotPrefix + std::to_string(highest) + ")");
        }
        for (const auto &[n, files] : byNumber) {
            if (files.size() < 2) continue;
            std::string all;
            for (const std::string &f : files) all += (all.empty() ? "" : ", ") + f;
            add(Kind::SlotNumbering,
                name + ": slot number " + std::to_string(n) + " is held by " + all);
        }
    }

    // What the card reserves for the slot files against what the catalogue counts for them
    // (freeFileSize each). A slot that reserves nothing is a finding: the recording that takes
    // it over may find no room. On FAT32 and exFAT it is a note: FAT32 frees a reservation
    // beyond the file's length once the file leaves the cache (after every remount), exFAT
    // reserves nothing at all, so no slot there holds its space for long. Less in all is a note
    // too: a recycled recording keeps its own allocation, which may be below the slot size.
    void checkSlotSpace(const CameraList &list) {
        uint64_t reserved = 0;
        long empty = 0;
        for (const std::string &slot : list.slots) {
            struct stat st {};
            if (stat(slot.c_str(), &st) != 0) continue;  // a missing file, found on its own
            uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
            reserved += bytes;
            empty += bytes == 0 && list.slotSize > 0;
        }
        uint64_t counted = list.slots.size() * list.slotSize;
        std::string name = listName(list.db, list.cam);
        if (empty > 0) {
            std::string line = name + ": " + std::to_string(empty) + " of " +
                               std::to_string(list.slots.size()) +
                               " slot files reserve no space, the catalogue counts " +
                               humanBytes(list.slotSize) + " for each";
            if (reservationsLast_) {
                add(Kind::SlotSpace, line);
            } else {
                note(Kind::SlotSpace, line + " (" + fileSystem_ + " keeps no reservation)");
            }
        }
        if (reserved != counted) {
            note(Kind::SlotSpace, name + ": the card reserves " + humanBytes(reserved) + " in " +
                                      std::to_string(list.slots.size()) +
                                      " slot files, the catalogue counts " + humanBytes(counted) +
                                      " (" + humanBytes(list.slotSize) + " each)");
        }
    }

    void scanCameraFolder(const CameraList &list) {
        const DCF_DbInfo &entry = g_sDB[list.db];
        std::string relative = cameraFolder(list.db, list.cam);
        std::string folder = cardPath(relative);
        for (const Entry &e : entriesOf(relative)) {
            std::string path = folder + "/" + e.name;
            if (recordPaths_.count(path) != 0 || slotPaths_.count(path) != 0) continue;
            std::string at = relative + "/" + e.name;
            if (const char *what = notAFile(e.type); what && parseName(e.name)) {
                add(Kind::NotAFile, at + " has a recording name but is " + what);
            } else if (e.isFolder) {
                add(Kind::Untracked, at + " is a folder inside a camera folder");
            } else if (isSlotName(e.name)) {
                add(Kind::Untracked,
                    at + (list.formatFree ? " is a slot file missing from the slot list"
                                          : " is a slot file in a category without slots"));
            } else if (auto f = parseName(e.name);
                       f && f->prefix != entry.prefix && categoryOfPrefix(f->prefix) >= 0) {
                add(Kind::WrongFolder, at + " is a recording of " +
                                           g_sDB[categoryOfPrefix(f->prefix)].folderName +
                                           " left in " + entry.folderName);
            } else if (f && list.db != DCF_DB_PHOTO && f->extension != kVideoExtension) {
                add(Kind::Untracked, at + " is not in the catalogue (extension \"" + f->extension +
                                         "\", the mount takes only \"" + kVideoExtension + "\")");
            } else {
                add(Kind::Untracked, at + " is not in the catalogue");
            }
        }
    }

    void scanSubFolder(const CameraList &list) {
        std::string relative = subFolder(list.db, list.cam);
        std::string folder = cardPath(relative);
        for (const Entry &e : entriesOf(relative)) {
            if (subPaths_.count(folder + "/" + e.name) != 0) continue;
            if (const char *what = notAFile(e.type); what && parseName(e.name)) {
                add(Kind::NotAFile,
                    relative + "/" + e.name + " has a recording name but is " + what);
                continue;
            }
            add(Kind::OrphanSub, relative + "/" + e.name + " has no recording in " +
                                     cameraFolder(list.db, list.cam));
        }
    }

    void scanCategoryFolder(int db) {
        const DCF_DbInfo &entry = g_sDB[db];
        std::set<std::string> known = {markerName(entry.formatFree != 0)};
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            known.insert(entry.camName[cam]);
            known.insert(kSubFolderPrefix + std::string(entry.camName[cam]));
        }
        for (const Entry &e : entriesOf(categoryFolder(db))) {
            if (known.count(e.name) != 0) continue;
            std::string at = categoryFolder(db) + "/" + e.name;
            if (auto f = parseName(e.name); f && categoryOfPrefix(f->prefix) >= 0) {
                add(Kind::WrongFolder, at + " is a recording outside any camera folder");
            } else {
                add(Kind::Untracked, at + " is not part of the card layout");
            }
        }
    }

    void scanGpsFolder() {
        std::string folder = cardPath(kGpsFolder);
        for (const Entry &e : entriesOf(kGpsFolder)) {
            ++result_.gpsTracks;
            if (tracks_.count(folder + "/" + e.name) != 0) continue;
            add(Kind::OrphanGps,
                std::string(kGpsFolder) + "/" + e.name + " has no video in the catalogue");
        }
    }

    std::vector<CameraList> lists_;
    CheckResult result_;
    const std::string fileSystem_ = cardFileSystem();
    // Whether a slot file's reservation outlasts a remount here (FAT32 and exFAT keep none).
    const bool reservationsLast_ = fileSystem_ != "vfat" && fileSystem_ != "exfat";
    std::set<std::string> recordPaths_, subPaths_, slotPaths_, tracks_;
};

}  // namespace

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
    }
    return "?";
}

bool CheckResult::has(Kind kind) const {
    return std::any_of(findings.begin(), findings.end(),
                       [kind](const Finding &f) { return f.kind == kind; });
}

bool CheckResult::noted(Kind kind) const {
    return std::any_of(notes.begin(), notes.end(),
                       [kind](const Finding &f) { return f.kind == kind; });
}

CheckResult checkCatalogue(int cameras) {
    return Checker(cameras).run();
}

std::vector<Finding> compareCatalogues(const std::vector<CameraList> &held,
                                       const std::vector<CameraList> &mounted) {
    std::vector<Finding> findings;
    auto add = [&](std::string text) { findings.push_back({Kind::Differs, std::move(text)}); };
    for (const CameraList &h : held) {
        auto m = std::find_if(mounted.begin(), mounted.end(),
                              [&](const CameraList &l) { return l.db == h.db && l.cam == h.cam; });
        std::string name = listName(h.db, h.cam);
        if (m == mounted.end()) {
            add(name + ": not mounted again");
            continue;
        }
        std::map<std::string, const Recording *> fresh;
        for (const Recording &r : m->recordings) fresh[r.path] = &r;
        for (const Recording &r : h.recordings) {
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
            fresh.erase(it);
        }
        for (const auto &[path, r] : fresh) {
            add(name + ": " + path + " is on the card but was not catalogued");
        }
        if (h.fileCount != m->fileCount) {
            add(name + ": fileCount was " + std::to_string(h.fileCount) +
                ", a fresh mount counts " + std::to_string(m->fileCount));
        }
        if (!h.formatFree && h.usedSize != m->usedSize) {
            add(name + ": usedSize was " + std::to_string(h.usedSize) + ", a fresh mount counts " +
                std::to_string(m->usedSize));
        }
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

void printCheck(const CheckResult &result, std::ostream &out, bool findingsOnly) {
    for (const Finding &f : result.findings) {
        out << kindName(f.kind) << ": " << printable(f.text) << "\n";
    }
    if (findingsOnly) return;
    for (const Finding &f : result.notes)
        out << "note: " << kindName(f.kind) << ": " << printable(f.text) << "\n";
    if (result.findings.empty()) {
        out << "check: clean (" << result.recordings << " recordings, " << result.subFiles
            << " sub files, " << result.slotFiles << " slot files, " << result.gpsTracks
            << " GPS tracks";
        if (!result.notes.empty()) {
            out << "; " << result.notes.size() << (result.notes.size() == 1 ? " note" : " notes");
        }
        out << ")\n";
    } else {
        out << "check: " << result.findings.size()
            << (result.findings.size() == 1 ? " finding\n" : " findings\n");
    }
}

int checkCard(int cameras, bool findingsOnly, std::ostream &out, std::ostream &err) {
    try {
        mountCatalogue(cameras);
    } catch (const CardError &e) {
        err << "dcfcard check: could not check: " << e.what() << "\n";
        return kExitCannot;
    }
    CheckResult result = checkCatalogue(cameras);
    DCF_UnMount();
    printCheck(result, out, findingsOnly);
    return result.findings.empty() ? kExitOk : kExitFindings;
}

}  // namespace dcfcard
