#include "check.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "card.hpp"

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
    bool isFolder;
};

std::vector<Entry> entriesOf(const std::string &folder) {
    std::vector<Entry> entries;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return entries;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        bool isFolder = lstat((folder + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        entries.push_back({name, isFolder});
    }
    closedir(dir);
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return entries;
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
    std::string folderCam = std::string(g_sDB[db].folderName) + "/" + g_sDB[db].camName[cam];
    return replaceAll(replaceAll(video, folderCam, "GPSdata"), "mp4", "TXT");
}

int categoryOfPrefix(const std::string &prefix) {
    for (int db = 0; db < DCF_DB_NUM; ++db) {
        if (prefix == g_sDB[db].prefix) return db;
    }
    return -1;
}

// The number of a slot file name ".FREEn"; -1 when what follows ".FREE" is not a number.
long long slotNumber(std::string_view name) {
    std::string_view digits = name.substr(5);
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
        std::string camFolder =
            cardPath(std::string(entry.folderName) + "/" + entry.camName[list.cam]);
        std::string subFolder =
            cardPath(std::string(entry.folderName) + "/.s_" + entry.camName[list.cam]);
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
            if (r.subPath.empty()) continue;
            ++result_.subFiles;
            subPaths_.insert(r.subPath);
            if (folderOf(r.subPath) != subFolder) {
                add(Kind::WrongFolder, at + "sub file " + r.subPath + " lies outside " + subFolder);
            }
            if (!onCard(r.subPath)) {
                add(Kind::MissingFile, at + "sub file " + r.subPath + " is not on the card");
            }
        }
    }

    void checkSlots(const CameraList &list) {
        if (!list.formatFree) return;
        std::string name = listName(list.db, list.cam);
        const DCF_DbInfo &entry = g_sDB[list.db];
        std::string camFolder =
            cardPath(std::string(entry.folderName) + "/" + entry.camName[list.cam]);
        std::map<long long, std::vector<std::string>> byNumber;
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
            long long n = file.rfind(".FREE", 0) == 0 ? slotNumber(file) : -1;
            if (n < 0) {
                add(Kind::SlotNumbering, name + ": slot file " + file + " carries no number");
                continue;
            }
            if (file != ".FREE" + std::to_string(n)) {
                add(Kind::SlotNumbering,
                    name + ": slot file " + file + " is not named .FREE" + std::to_string(n));
            }
            byNumber[n].push_back(file);
        }
        std::string gaps;
        auto count = static_cast<long long>(list.slots.size());
        long long highest = byNumber.empty() ? -1 : byNumber.rbegin()->first;
        for (long long n = 0; n < count; ++n) {
            if (byNumber.count(n) == 0)
                gaps += (gaps.empty() ? "" : ", ") + (".FREE" + std::to_string(n));
        }
        // The mount lists slot files in directory order and name allocation takes the last, so
        // whenever that order differs from the numbers (tmpfs lists the newest first, a FAT
        // folder in use reuses its free entries) the library itself leaves gaps.
        if (!gaps.empty()) {
            note(Kind::SlotNumbering, name + ": " + std::to_string(count) +
                                          " slot files numbered with gaps: no " + gaps +
                                          " (highest .FREE" + std::to_string(highest) + ")");
        }
        for (const auto &[n, files] : byNumber) {
            if (files.size() < 2) continue;
            std::string all;
            for (const std::string &f : files) all += (all.empty() ? "" : ", ") + f;
            add(Kind::SlotNumbering,
                name + ": slot number " + std::to_string(n) + " is held by " + all);
        }
    }

    void scanCameraFolder(const CameraList &list) {
        const DCF_DbInfo &entry = g_sDB[list.db];
        std::string relative = std::string(entry.folderName) + "/" + entry.camName[list.cam];
        std::string folder = cardPath(relative);
        for (const Entry &e : entriesOf(folder)) {
            std::string path = folder + "/" + e.name;
            if (recordPaths_.count(path) != 0 || slotPaths_.count(path) != 0) continue;
            std::string at = relative + "/" + e.name;
            if (e.isFolder) {
                add(Kind::Untracked, at + " is a folder inside a camera folder");
            } else if (e.name.rfind(".FREE", 0) == 0) {
                add(Kind::Untracked,
                    at + (list.formatFree ? " is a slot file missing from the slot list"
                                          : " is a slot file in a category without slots"));
            } else if (auto f = parseName(e.name);
                       f && f->prefix != entry.prefix && categoryOfPrefix(f->prefix) >= 0) {
                add(Kind::WrongFolder, at + " is a recording of " +
                                           g_sDB[categoryOfPrefix(f->prefix)].folderName +
                                           " left in " + entry.folderName);
            } else if (f && list.db != DCF_DB_PHOTO && f->extension != "mp4") {
                add(Kind::Untracked, at + " is not in the catalogue (extension \"" + f->extension +
                                         "\", the mount takes only \"mp4\")");
            } else {
                add(Kind::Untracked, at + " is not in the catalogue");
            }
        }
    }

    void scanSubFolder(const CameraList &list) {
        const DCF_DbInfo &entry = g_sDB[list.db];
        std::string relative = std::string(entry.folderName) + "/.s_" + entry.camName[list.cam];
        std::string folder = cardPath(relative);
        std::string camRelative = std::string(entry.folderName) + "/" + entry.camName[list.cam];
        for (const Entry &e : entriesOf(folder)) {
            if (subPaths_.count(folder + "/" + e.name) != 0) continue;
            add(Kind::OrphanSub, relative + "/" + e.name + " has no recording in " + camRelative);
        }
    }

    void scanCategoryFolder(int db) {
        const DCF_DbInfo &entry = g_sDB[db];
        std::set<std::string> known = {entry.formatFree ? ".kaldo.formatfree" : ".kaldo.format"};
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            known.insert(entry.camName[cam]);
            known.insert(std::string(".s_") + entry.camName[cam]);
        }
        for (const Entry &e : entriesOf(cardPath(entry.folderName))) {
            if (known.count(e.name) != 0) continue;
            std::string at = std::string(entry.folderName) + "/" + e.name;
            if (auto f = parseName(e.name); f && categoryOfPrefix(f->prefix) >= 0) {
                add(Kind::WrongFolder, at + " is a recording outside any camera folder");
            } else {
                add(Kind::Untracked, at + " is not part of the card layout");
            }
        }
    }

    void scanGpsFolder() {
        std::string folder = cardPath("GPSdata");
        for (const Entry &e : entriesOf(folder)) {
            ++result_.gpsTracks;
            if (tracks_.count(folder + "/" + e.name) != 0) continue;
            add(Kind::OrphanGps, "GPSdata/" + e.name + " has no video in the catalogue");
        }
    }

    std::vector<CameraList> lists_;
    CheckResult result_;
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

void printCheck(const CheckResult &result, std::ostream &out) {
    for (const Finding &f : result.findings) out << kindName(f.kind) << ": " << f.text << "\n";
    for (const Finding &f : result.notes)
        out << "note: " << kindName(f.kind) << ": " << f.text << "\n";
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

int checkCard(int cameras, std::ostream &out, std::ostream &err) {
    try {
        mountCatalogue(cameras);
    } catch (const CardError &e) {
        err << "dcfcard check: could not check: " << e.what() << "\n";
        return kExitCannot;
    }
    CheckResult result = checkCatalogue(cameras);
    DCF_UnMount();
    printCheck(result, out);
    return result.findings.empty() ? kExitOk : kExitFindings;
}

}  // namespace dcfcard
