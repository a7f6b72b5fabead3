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
#include "output.hpp"
#include "units.hpp"

namespace dcfcard {
namespace {

// What to do about a finding; each remedy is said here once.
constexpr const char *kRepair = "dcfcard repair";
constexpr const char *kFormat = "dcfcard format";
constexpr const char *kDelete = "delete it";
constexpr const char *kDeleteOrMoveOff = "delete it, or move it off the card";
constexpr const char *kMountRemoves = "a mount removes it";
constexpr const char *kMountCreates = "a mount creates it";
constexpr const char *kFreshMount = "a fresh mount reads the card as it is";
constexpr const char *kReadAccess = "check the card with read access to it (as root)";

// On FAT32 and exFAT the mount removes debris only where its chain is sound and its own: after a
// power cut the entry may point at clusters that the FAT marks free or that another name holds.
std::string checkThenDelete() {
    return std::string(
               "a mount removes it on FAT32 and exFAT once its cluster chain is sound and "
               "its own; where it stays: ") +
           kFileSystemCheck + ", then mount again";
}

// The remedy of a finding that names none of its own; empty for the kinds that always do.
std::string defaultRemedy(Kind kind) {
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
            return "";
    }
    return "";
}

// Appends a finding; without a remedy of its own it gets its kind's.
void addFinding(std::vector<Finding> &to, Kind kind, const std::string &path, std::string text,
                std::string remedy = {}) {
    to.push_back({kind, path, std::move(text), remedy.empty() ? defaultRemedy(kind) : remedy});
}

std::string folderOf(const std::string &path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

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

// The first block of a file on the card's device: 0 when it cannot be told (no data, a file
// system without a block map such as tmpfs, or no right to ask: FIBMAP needs CAP_SYS_RAWIO, or
// a cluster chain that disagrees with the file's length). Opening a file to ask changes nothing
// on the card.
int firstBlockOf(const std::string &path) {
    // The driver's block map of a chain that disagrees may meet a cluster off the card.
    if (DCF_CheckFileChain(path.c_str()) == 1) return 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return 0;
    int block = 0;
    if (ioctl(fd, FIBMAP, &block) != 0) block = 0;
    close(fd);
    return block;
}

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

// The entries at the card root that are no part of the layout, and a missing GPS folder with
// the tracks it held: those of the catalogue's `videos` (-1: not catalogued).
void checkCardRoot(CheckResult &result, long videos = -1) {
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

// The unsigned number of `width` bytes, most significant first.
uint64_t bigEndian(const unsigned char *bytes, int width) {
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | bytes[i];
    return value;
}

// How many bytes an MP4 file's top-level boxes claim beyond its `length`: 0 when they end within
// it, and for what is no MP4 file (no "ftyp" box first) or cannot be read without changing its
// access time. A power cut during the recording, or the file system's check cutting the file to
// its clusters, leaves a box that claims more than the file holds.
uint64_t bytesBeyondEnd(int fd, uint64_t length) {
    uint64_t at = 0, beyond = 0;
    for (int box = 0; box < 64 && at + 8 <= length; ++box) {
        unsigned char head[16];
        ssize_t n = pread(fd, head, sizeof head, static_cast<off_t>(at));
        if (n < 8 || (box == 0 && std::memcmp(head + 4, "ftyp", 4) != 0)) break;
        uint64_t size = bigEndian(head, 4);
        if (size == 1 && n == 16) size = bigEndian(head + 8, 8);  // a 64-bit size follows
        if (size == 0) break;                                     // the box runs to the end
        if (size < 8) break;                                      // no box: judge nothing
        if (size > length - at) {
            beyond = size - (length - at);
            break;
        }
        at += size;
    }
    return beyond;
}

// A regular file looked at once by name, relative to its open folder (folderFd, or AT_FDCWD
// for a full path): its length, and with readBoxes how many bytes its MP4 boxes claim beyond it
// (bytesBeyondEnd; 0 where it cannot be opened without changing its access time).
struct FileLook {
    bool found = false;
    uint64_t length = 0;
    uint64_t beyond = 0;
};

FileLook lookAtFile(int folderFd, const char *name, bool readBoxes) {
    FileLook look;
    struct stat st {};
    int fd = readBoxes ? openat(folderFd, name, O_RDONLY | O_CLOEXEC | O_NOATIME | O_NONBLOCK) : -1;
    if (fd >= 0) {
        look.found = fstat(fd, &st) == 0;
    } else {
        look.found = fstatat(folderFd, name, &st, 0) == 0;
    }
    look.length = look.found ? static_cast<uint64_t>(st.st_size) : 0;
    if (fd >= 0 && look.found && S_ISREG(st.st_mode)) {
        // The boxes' heads lie apart: each read wants one block, not the read-ahead of a stream.
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
        look.beyond = bytesBeyondEnd(fd, look.length);
    }
    if (fd >= 0) close(fd);
    return look;
}

// A clip's identity across categories and cameras: the second and sequence number of its name.
// An event move keeps both and changes the prefix; photos are named on their own and move
// nowhere.
struct ClipKey {
    bool photo;
    std::string time;
    long long sequence;
    auto operator<=>(const ClipKey &) const = default;
};

// The key of a recording name (or path), when it follows the grammar.
std::optional<ClipKey> clipKeyOf(std::string_view path) {
    auto f = parseName(baseName(path));
    if (!f) return std::nullopt;
    return ClipKey{f->prefix == g_sDB[DCF_DB_PHOTO].prefix, nameTime(baseName(path)), f->sequence};
}

// How to make `missing` slot files of `slotSize` bytes (0: the card does not show it): the
// repair with the recorder's configuration fills the pool, or by hand.
std::string slotShortfallRemedy(std::size_t missing, uint64_t slotSize) {
    std::string bytes = slotSize > 0 ? std::to_string(slotSize) : std::string("SIZE");
    std::string files = missing == 1 ? "the missing slot file: .FREEn with a free number, of"
                                     : "the " + std::to_string(missing) +
                                           " missing slot files: .FREEn with free numbers, each of";
    return "dcfcard repair --config FILE, the recorder's configuration, fills the pool; or make " +
           files + " length 0 with " + bytes + " bytes reserved (touch FILE; fallocate -n -l " +
           bytes + " FILE)";
}

// A catalogued recording with the list it is in.
struct Clip {
    int db;
    int cam;
    const Recording *recording;
};

class Checker {
  public:
    explicit Checker(int cameras) : cameras_(cameras), lists_(snapshot(cameras)) {}

    CheckResult run() {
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

  private:
    void add(Kind kind, const std::string &path, std::string text, std::string remedy = {}) {
        addFinding(result_.findings, kind, path, std::move(text), std::move(remedy));
    }
    void note(Kind kind, const std::string &path, std::string text) {
        result_.notes.push_back({kind, path, std::move(text), {}});
    }

    // The entries of a folder of the layout, by name. A folder that is missing has none; one
    // that cannot be listed is a finding, so that "clean" never stands for "not looked at".
    std::vector<Entry> entriesOf(const std::string &relative) {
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
    const Listing &listingOf(const std::string &folder) {
        auto it = listings_.find(folder);
        if (it == listings_.end())
            it = listings_.emplace(folder, readListing(folder, fatCard_)).first;
        return it->second;
    }

    // The file type behind links of what lies at path, 0 when nothing or its status cannot be
    // read: from its folder's read, or a status call where that folder cannot be listed.
    mode_t typeAt(const std::string &path) {
        const Listing &listing = listingOf(folderOf(path));
        if (listing.error != 0) return typeOf(path);
        const Entry *entry = listing.find(std::string(baseName(path)));
        return entry == nullptr ? 0 : entry->type;
    }

    // A file that the catalogue lists (what: "", "sub file ", "slot file ") whose cluster chain
    // disagrees with its length: the recorder's next write or deletion of it finds that. False
    // for such a file, whose data nothing may read then: the driver, meeting a start cluster
    // off the card, turns the card read-only.
    bool checkChain(const std::string &path, const std::string &what) {
        if (DCF_CheckFileChain(path.c_str()) != 1) return true;
        add(Kind::BadChain, path,
            what + onCardName(path) + ": its cluster chain disagrees with its length");
        return false;
    }

    // A file set aside for its cluster chain.
    void reportSetAside(const std::string &path) {
        add(Kind::SetAside, path,
            onCardName(path) + " was set aside: its cluster chain disagreed with its length");
    }

    // A recording name on something that is not a file: the catalogue must not hold it.
    void checkIsAFile(const std::string &path, const char *listed) {
        if (const char *what = notAFile(typeAt(path))) {
            add(Kind::NotAFile, path,
                onCardName(path) + " has a recording name but is " + what + listed);
        }
    }

    void checkCounters(const CameraList &list) {
        std::string name = listName(list.db, list.cam);
        std::string folder = cardPath(cameraFolder(list.db, list.cam));
        if (!list.listEnds) add(Kind::Counter, folder, name + ": the list does not end");
        auto count = static_cast<long long>(list.recordings.size());
        if (list.fileCount != count) {
            add(Kind::Counter, folder,
                name + ": fileCount is " + std::to_string(list.fileCount) + ", the list holds " +
                    std::to_string(count) + " recordings");
        }
        uint64_t sum = 0;
        for (const Recording &r : list.recordings) sum += uint64_t{r.size} + r.subSize;
        if (list.formatFree) sum += list.slots.size() * list.slotSize;
        if (list.usedSize != sum) {
            add(Kind::Counter, folder,
                name + ": usedSize is " + std::to_string(list.usedSize) +
                    ", its recordings, sub files" + (list.formatFree ? " and slot files" : "") +
                    " add up to " + std::to_string(sum));
        }
        if (list.formatFree && list.freeFileCount != static_cast<long long>(list.slots.size())) {
            add(Kind::Counter, folder,
                name + ": freeFileCount is " + std::to_string(list.freeFileCount) +
                    ", the slot list holds " + std::to_string(list.slots.size()) + " slot files");
        }
        const Recording *highest = nullptr;
        for (const Recording &r : list.recordings) {
            if (highest == nullptr || r.index > highest->index) highest = &r;
        }
        if (list.nextIndex < 0) {
            add(Kind::NextNumber, folder,
                name + ": nextIndex is negative (" + std::to_string(list.nextIndex) + ")");
        } else if (highest != nullptr && list.nextIndex <= highest->index) {
            add(Kind::NextNumber, folder,
                name + ": nextIndex is " + std::to_string(list.nextIndex) +
                    ", not above sequence number " + std::to_string(highest->index) + " of " +
                    std::string(baseName(highest->path)));
        }
    }

    void checkRecordings(const CameraList &list) {
        const DCF_DbInfo &entry = g_sDB[list.db];
        std::string name = listName(list.db, list.cam);
        std::string camFolder = cardPath(cameraFolder(list.db, list.cam));
        std::string subFolderPath = cardPath(subFolder(list.db, list.cam));
        int camFd = open(camFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (const Recording &r : list.recordings) {
            std::string at = name + " position " + std::to_string(r.position) + ": ";
            ++result_.recordings;
            videos_ += list.db != DCF_DB_PHOTO;
            recordPaths_.insert(r.path);
            if (auto key = clipKeyOf(r.path)) clips_[*key].push_back({list.db, list.cam, &r});
            if (folderOf(r.path) != camFolder) {
                add(Kind::WrongFolder, r.path,
                    at + r.path + " is listed here but lies in another folder", kFreshMount);
            } else if (auto f = parseName(baseName(r.path)); f && f->prefix != entry.prefix) {
                add(Kind::WrongFolder, r.path,
                    at + r.path + " has the prefix " + f->prefix + ", not the category's " +
                        entry.prefix,
                    kFreshMount);
            }
            mode_t type = typeAt(r.path);
            bool soundChain = !S_ISREG(type) || checkChain(r.path, "");
            FileLook look;
            if (S_ISREG(type)) {
                bool inFolder = camFd >= 0 && folderOf(r.path) == camFolder;
                look = lookAtFile(inFolder ? camFd : AT_FDCWD,
                                  inFolder ? std::string(baseName(r.path)).c_str() : r.path.c_str(),
                                  list.db != DCF_DB_PHOTO && soundChain);
            }
            if (type == 0 || (S_ISREG(type) && !look.found)) {
                add(Kind::MissingFile, r.path, at + r.path + " is not on the card");
            } else if (S_ISREG(type) && look.length == 0) {
                add(Kind::EmptyRecording, r.path, onCardName(r.path) + " holds no data (0 bytes)",
                    list.formatFree ? "let the recorder delete it: its deletion makes it a slot "
                                      "file again"
                                    : kDelete);
            } else if (look.beyond != 0) {
                add(Kind::CutShort, r.path,
                    onCardName(r.path) + " ends inside its data: a box claims " +
                        std::to_string(look.beyond) + " bytes beyond its " +
                        std::to_string(look.length) +
                        " (cut short by a power cut or by the file system's check)");
            }
            checkIsAFile(r.path, ", and the catalogue lists it");
            if (auto f = parseName(baseName(r.path)); f && !possibleTime(*f)) {
                add(Kind::BadTime, r.path,
                    at + onCardName(r.path) + " is named for an impossible time (" +
                        nameTime(baseName(r.path)) + ")");
            }
            if (r.subPath.empty()) continue;
            ++result_.subFiles;
            subPaths_.insert(r.subPath);
            if (folderOf(r.subPath) != subFolderPath) {
                add(Kind::WrongFolder, r.subPath,
                    at + "sub file " + r.subPath + " lies outside " + subFolderPath, kFreshMount);
            }
            if (typeAt(r.subPath) == 0) {
                add(Kind::MissingFile, r.subPath,
                    at + "sub file " + r.subPath + " is not on the card");
            }
            checkIsAFile(r.subPath, ", and the catalogue lists it as a sub file");
            checkChain(r.subPath, "sub file ");
        }
        if (camFd >= 0) close(camFd);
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
                add(Kind::SlotNumbering, slot, name + ": slot file " + slot + " is listed twice",
                    kFreshMount);
                continue;
            }
            if (folderOf(slot) != camFolder) {
                add(Kind::WrongFolder, slot,
                    name + ": slot file " + slot + " lies in another folder", kFreshMount);
            }
            if (typeAt(slot) == 0) {
                add(Kind::MissingFile, slot, name + ": slot file " + slot + " is not on the card");
            } else {
                checkChain(slot, "slot file ");
            }
            std::string file(baseName(slot));
            long long n = isSlotName(file) ? slotNumber(file) : -1;
            if (n < 0) {
                add(Kind::SlotNumbering, slot, name + ": slot file " + file + " carries no number");
                continue;
            }
            if (file != kSlotPrefix + std::to_string(n)) {
                add(Kind::SlotNumbering, slot,
                    name + ": slot file " + file + " is not named " + kSlotPrefix +
                        std::to_string(n));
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
            note(Kind::SlotNumbering, camFolder,
                 name + ": " + std::to_string(count) + " slot files numbered with gaps: no " +
                     gaps + " (highest " + kSlotPrefix + std::to_string(highest) + ")");
        }
        for (const auto &[n, files] : byNumber) {
            if (files.size() < 2) continue;
            std::string all;
            for (const std::string &f : files) all += (all.empty() ? "" : ", ") + f;
            add(Kind::SlotNumbering, camFolder + "/" + files.back(),
                name + ": slot number " + std::to_string(n) + " is held by " + all);
        }
    }

    // What the card reserves for the slot files against what the catalogue counts for them
    // (freeFileSize each). A slot that reserves nothing is a finding: the recording that takes
    // it over may find no room. On FAT32 and exFAT it is a note: FAT32 frees a reservation
    // beyond the file's length once the file leaves the cache (after every remount), exFAT
    // reserves nothing at all, so no slot there holds its space for long. Less in all is a note
    // too: a recycled recording keeps its own allocation, which may be below the slot size.
    // Where no slot file of the camera holds any space the card does not show the slot size.
    void checkSlotSpace(const CameraList &list) {
        uint64_t reserved = 0;
        long empty = 0;
        for (const std::string &slot : list.slots) {
            struct stat st {};
            if (stat(slot.c_str(), &st) != 0) continue;  // a missing file, found on its own
            uint64_t bytes = static_cast<uint64_t>(st.st_blocks) * 512;
            reserved += bytes;
            empty += bytes == 0;
        }
        uint64_t counted = list.slots.size() * list.slotSize;
        std::string name = listName(list.db, list.cam);
        std::string folder = cardPath(cameraFolder(list.db, list.cam));
        if (empty > 0) {
            std::string line =
                list.slotSize == 0
                    ? name + ": none of its " + std::to_string(list.slots.size()) +
                          " slot files reserves any space, so the card does not show the slot "
                          "size: unknown, the catalogue counts 0 B for each"
                    : name + ": " + std::to_string(empty) + " of " +
                          std::to_string(list.slots.size()) +
                          " slot files reserve no space, the catalogue counts " +
                          humanBytes(list.slotSize) + " for each";
            if (!fatCard_) {
                add(Kind::SlotSpace, folder, line);
            } else {
                note(Kind::SlotSpace, folder, line + " (" + fileSystem_ + " keeps no reservation)");
            }
        }
        if (reserved != counted) {
            note(Kind::SlotSpace, folder,
                 name + ": the card reserves " + humanBytes(reserved) + " in " +
                     std::to_string(list.slots.size()) + " slot files, the catalogue counts " +
                     humanBytes(counted) + " (" + humanBytes(list.slotSize) + " each)");
        }
    }

    // The recording of another category's camera whose clip this uncatalogued name also names.
    const Clip *otherNameOf(int db, int cam, const std::string &name) {
        auto key = clipKeyOf(name);
        if (!key) return nullptr;
        auto it = clips_.find(*key);
        if (it == clips_.end()) return nullptr;
        for (const Clip &c : it->second) {
            if (c.cam == cam && c.db != db) return &c;
        }
        return nullptr;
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
                add(Kind::NotAFile, path, at + " has a recording name but is " + what);
            } else if (e.isFolder) {
                add(Kind::Untracked, path, at + " is a folder inside a camera folder");
            } else if (isSetAsideName(e.name)) {
                reportSetAside(path);
            } else if (list.db != DCF_DB_PHOTO && isLeftoverName(e.name)) {
                add(Kind::CutLeftover, path,
                    at + " is a short-name leftover of a cut" + sharedClusters(path, list.cam),
                    mountRemoves());
            } else if (isSlotName(e.name)) {
                add(Kind::Untracked, path,
                    at + (list.formatFree ? " is a slot file missing from the slot list"
                                          : " is a slot file in a category without slots"));
            } else if (const Clip *other = otherNameOf(list.db, list.cam, e.name);
                       other && parseName(e.name)->prefix == entry.prefix) {
                reportTwoNames(path, other->recording->path);
            } else if (auto f = parseName(e.name);
                       f && f->prefix != entry.prefix && categoryOfPrefix(f->prefix) >= 0) {
                add(Kind::WrongFolder, path,
                    at + " is a recording of " + g_sDB[categoryOfPrefix(f->prefix)].folderName +
                        " left in " + entry.folderName);
            } else if (f && list.db != DCF_DB_PHOTO && f->extension != kVideoExtension) {
                add(Kind::Untracked, path,
                    at + " is not in the catalogue (extension \"" + f->extension +
                        "\", the mount takes only \"" + kVideoExtension + "\")");
            } else {
                add(Kind::Untracked, path, at + " is not in the catalogue");
            }
        }
    }

    void scanSubFolder(const CameraList &list) {
        std::string relative = subFolder(list.db, list.cam);
        std::string folder = cardPath(relative);
        for (const Entry &e : entriesOf(relative)) {
            std::string path = folder + "/" + e.name;
            if (subPaths_.count(path) != 0) continue;
            if (isSetAsideName(e.name)) {
                reportSetAside(path);
                continue;
            }
            if (const char *what = notAFile(e.type); what && parseName(e.name)) {
                add(Kind::NotAFile, path,
                    relative + "/" + e.name + " has a recording name but is " + what);
                continue;
            }
            add(Kind::OrphanSub, path,
                relative + "/" + e.name + " has no recording in " +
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
                add(Kind::WrongFolder, cardPath(at),
                    at + " is a recording outside any camera folder");
            } else {
                add(Kind::Untracked, cardPath(at), at + " is not part of the card layout");
            }
        }
    }

    // A track belongs to the videos of its category, time and number, of either camera, as the
    // mount takes it. One whose video is only in one other category (not Photo) is a move's
    // leftover, which the mount renames after it; any other track that follows the GPS path rule
    // for a video of a mounted category is the mount's to remove; any other file there is left
    // to the user.
    void scanGpsFolder() {
        std::string folder = cardPath(kGpsFolder);
        for (const Entry &e : entriesOf(kGpsFolder)) {
            ++result_.gpsTracks;
            std::string path = folder + "/" + e.name;
            std::optional<std::string> video = videoNameOf(e.name);
            auto key = video ? clipKeyOf(*video) : std::nullopt;
            auto videos = key ? clips_.find(*key) : clips_.end();
            if (videos == clips_.end()) {
                add(Kind::OrphanGps, path,
                    std::string(kGpsFolder) + "/" + e.name + " has no video in the catalogue",
                    video ? mountRemoves() : kDelete);
                continue;
            }
            int own = categoryOfPrefix(e.name.substr(0, 3));
            std::set<int> categories;
            for (const Clip &c : videos->second) categories.insert(c.db);
            if (categories.count(own) != 0) continue;
            const Clip &moved = videos->second.front();
            std::string track = trackPath(moved.db, moved.cam, moved.recording->path);
            add(Kind::OrphanGps, path,
                std::string(kGpsFolder) + "/" + e.name + " is named for another category " +
                    "than its video " + onCardName(moved.recording->path) +
                    " (left by an event move)",
                categories.size() == 1 && typeAt(track) == 0
                    ? "a mount renames it to " + onCardName(track)
                    : "delete it: its video has its own track " + onCardName(track));
        }
    }

    // What becomes of a track without its video or a leftover of a cut: the mount removes them
    // but from a FAT card.
    std::string mountRemoves() const { return fatCard_ ? checkThenDelete() : kMountRemoves; }

    // The name of the video whose track a file of the GPS folder is by the GPS path rule, when
    // that is a recording name of a mounted category.
    static std::optional<std::string> videoNameOf(const std::string &track) {
        std::string ext = std::string(".") + kTrackExtension;
        if (track.size() <= ext.size() ||
            track.compare(track.size() - ext.size(), ext.size(), ext) != 0) {
            return std::nullopt;
        }
        std::string video = track.substr(0, track.size() - ext.size() + 1) + kVideoExtension;
        for (int db : kCardCategories) {
            if (isRecordingName(db, video)) return video;
        }
        return std::nullopt;
    }

    // Where the leftover at path, of camera cam, holds the clusters of a catalogued recording (an
    // Event name that reached the card as its short name alone, on the clip's chain): what
    // deleting it would do. Empty where it holds none or the card cannot show its clusters.
    std::string sharedClusters(const std::string &path, int cam) const {
        int block = firstBlockOf(path);
        if (block == 0) return "";
        for (const auto &[key, clips] : clips_) {
            for (const Clip &c : clips) {
                if (c.cam == cam && firstBlockOf(c.recording->path) == block) {
                    return "; it shares the clusters of " + onCardName(c.recording->path) +
                           ": deleting it would free them";
                }
            }
        }
        return "";
    }

    // One clip under two names of one camera: on FAT a move between folders that a cut
    // interrupts leaves both directory entries pointing at the same clusters.
    void reportTwoNames(const std::string &path, const std::string &otherPath) {
        bool inEvent = folderOf(path) == cardPath(cameraFolder(DCF_DB_EVENT, 0)) ||
                       folderOf(path) == cardPath(cameraFolder(DCF_DB_EVENT, 1));
        const std::string &left = inEvent ? otherPath : path;   // the name the move left behind
        const std::string &moved = inEvent ? path : otherPath;  // the name it gave
        std::string text = onCardName(left) + " and " + onCardName(moved) +
                           " are one clip under two names (an event move cut short)";
        int a = firstBlockOf(left), b = firstBlockOf(moved);
        if (a != 0 && a == b) {
            text += "; they share their clusters: deleting " + onCardName(left) +
                    " would free the clusters of " + onCardName(moved);
        } else if (a != 0 && b != 0) {
            text += "; each holds clusters of its own";
        } else {
            text +=
                "; where a cut left them on FAT32 or exFAT the two names share their "
                "clusters: deleting " +
                onCardName(left) + " would free the clusters of " + onCardName(moved);
        }
        // The mount after the file system's check keeps an Event name's clip, protected, and
        // drops the name the move left behind: deleting the Event name, even once the check
        // has emptied it, would give the event's footage back to loop recording.
        bool toEvent = folderOf(moved) == cardPath(cameraFolder(DCF_DB_EVENT, 0)) ||
                       folderOf(moved) == cardPath(cameraFolder(DCF_DB_EVENT, 1));
        add(Kind::TwoNames, left, text,
            toEvent
                ? std::string(kFileSystemCheck) + ", then mount: the mount keeps the clip under " +
                      onCardName(moved) + ", protected; delete neither name"
                : "");
    }

    // The clips of one second, across cameras and categories: each wants its partner from the
    // other camera in its own category, under the same protection.
    void checkPairs() {
        for (const auto &[key, clips] : clips_) {
            for (const Clip &c : clips) {
                bool partnered = false;
                for (const Clip &o : clips) {
                    // An Event recording and another of its key that the mount both listed are
                    // two clips by the card's evidence (their inodes or first clusters differ).
                    if (o.cam == c.cam && o.db != c.db && c.db < o.db && c.db != DCF_DB_EVENT &&
                        o.db != DCF_DB_EVENT) {
                        reportTwoNames(c.recording->path, o.recording->path);
                    }
                    if (o.cam == c.cam || o.db != c.db) continue;
                    partnered = true;
                    if (c.cam == 0 && c.recording->isProtected() != o.recording->isProtected()) {
                        const Clip &kept = c.recording->isProtected() ? c : o;
                        const Clip &open = c.recording->isProtected() ? o : c;
                        add(Kind::Protection, open.recording->path,
                            onCardName(kept.recording->path) + " is protected, " +
                                onCardName(open.recording->path) + " of the same second is not",
                            "protect " + onCardName(open.recording->path) + " too, or release " +
                                onCardName(kept.recording->path));
                    }
                }
                bool underTwoNames = std::any_of(clips.begin(), clips.end(), [&](const Clip &o) {
                    return o.cam == c.cam && o.db != c.db;
                });
                if (!partnered && !underTwoNames && cameras_ == DCF_CAM_NUM) reportLonely(c, clips);
            }
        }
    }

    // A clip without its partner: the partner lies in another category (a split pair, said
    // once), or it is gone.
    void reportLonely(const Clip &c, const std::vector<Clip> &clips) {
        for (const Clip &o : clips) {
            if (o.cam == c.cam || o.db == c.db) continue;
            bool otherAlone = std::none_of(clips.begin(), clips.end(), [&](const Clip &x) {
                return x.db == o.db && x.cam == c.cam;
            });
            if (!otherAlone) continue;
            if (c.db > o.db) return;  // said with the other clip
            // An event move goes into Event; between other categories either way mends it.
            bool towardsOther = o.db == DCF_DB_EVENT || c.db != DCF_DB_EVENT;
            const Clip &behind = towardsOther ? c : o;
            const Clip &ahead = towardsOther ? o : c;
            std::string name(baseName(behind.recording->path));
            std::string target =
                cameraFolder(ahead.db, behind.cam) + "/" + g_sDB[ahead.db].prefix + name.substr(3);
            add(Kind::SplitPair, behind.recording->path,
                onCardName(behind.recording->path) + " and " + onCardName(ahead.recording->path) +
                    " are one pair split between " + g_sDB[behind.db].folderName + " and " +
                    g_sDB[ahead.db].folderName + " (an event move cut short)",
                "finish the move: rename " + onCardName(behind.recording->path) + " to " + target +
                    ", with its sub file and GPS track");
            return;
        }
        int other = 1 - c.cam;
        add(Kind::Unpaired, c.recording->path,
            onCardName(c.recording->path) + " has no partner in " + listName(c.db, other));
    }

    // The next clip needs room: a slot file in a format-free category, free space elsewhere.
    // Loop recording makes room by deleting unprotected clips of Normal and Parking, as the
    // recorder does, so a card is short of room only
    // when those cannot make up the difference. The next clip is taken as large as the largest
    // pair in Normal; where Normal holds none (a card full of events), as the largest pair of
    // any category that keeps no slot files.
    void checkRoom() {
        uint64_t largestPair = 0, largestElsewhere = 0;
        uint64_t deletable = 0;
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            uint64_t largest = 0, elsewhere = 0;
            for (const CameraList &list : lists_) {
                if (list.formatFree) {
                    bool recyclable =
                        std::any_of(list.recordings.begin(), list.recordings.end(),
                                    [](const Recording &r) { return !r.isProtected(); });
                    if (list.cam == cam && list.slots.empty() && !recyclable) {
                        std::string folder = cardPath(cameraFolder(list.db, list.cam));
                        add(Kind::NoRoom, folder,
                            listName(list.db, list.cam) +
                                " has no slot file left and no unprotected clip to turn into one: "
                                "its next clip cannot be made");
                    }
                    continue;
                }
                if (list.cam != cam) continue;
                for (const Recording &r : list.recordings) {
                    uint64_t bytes = uint64_t{r.size} + r.subSize;
                    elsewhere = std::max(elsewhere, bytes);
                    if (list.db == DCF_DB_NORMAL) largest = std::max(largest, bytes);
                    bool looped = list.db == DCF_DB_NORMAL || list.db == DCF_DB_PARKING;
                    if (looped && !r.isProtected()) deletable += bytes;
                }
            }
            largestPair += largest;
            largestElsewhere += elsewhere;
        }
        bool normalEmpty = largestPair == 0;
        uint64_t needed = normalEmpty ? largestElsewhere : largestPair;
        if (needed == 0) return;
        uint64_t available = cardSpace().available;
        if (available + deletable >= needed) return;
        std::string normal = g_sDB[DCF_DB_NORMAL].folderName;
        add(Kind::NoRoom, DCF_ROOT,
            "the card has " + humanBytes(available) + " free and " + humanBytes(deletable) +
                " in clips that loop recording may delete, less than " +
                (normalEmpty ? "a pair of clips as large as the largest on the card takes (" +
                                   humanBytes(needed) + "; " + normal + " holds none)"
                             : "the largest pair of clips in " + normal + " takes (" +
                                   humanBytes(needed) + ")"));
    }

    // The format makes slot files in pairs, one for each camera, and every recording of a
    // format-free category holds one of them: both cameras hold as many slot files and
    // recordings together, unless a slot file was lost.
    void checkSlotPools() {
        if (cameras_ < DCF_CAM_NUM) return;
        for (int db : kCardCategories) {
            const CameraList *pool[DCF_CAM_NUM] = {};
            for (const CameraList &list : lists_) {
                if (list.db == db && list.formatFree) pool[list.cam] = &list;
            }
            if (pool[0] == nullptr || pool[1] == nullptr) continue;
            std::size_t held[DCF_CAM_NUM];
            for (int cam = 0; cam < DCF_CAM_NUM; ++cam)
                held[cam] = pool[cam]->slots.size() + pool[cam]->recordings.size();
            if (pool[0]->slotSize > 0 && pool[1]->slotSize > 0) {  // else the card hides it
                notePoolBelowTheFormats(db, std::max(held[0], held[1]),
                                        pool[0]->slotSize + pool[1]->slotSize);
            }
            if (held[0] == held[1]) continue;
            int shortCam = held[0] < held[1] ? 0 : 1;
            std::size_t missing = held[1 - shortCam] - held[shortCam];
            const CameraList &list = *pool[shortCam];
            add(Kind::SlotShortfall, cardPath(cameraFolder(db, shortCam)),
                listName(db, shortCam) + ": " + std::to_string(list.slots.size()) +
                    " slot files and " + std::to_string(list.recordings.size()) + " recordings, " +
                    std::to_string(missing) + " fewer than " + listName(db, 1 - shortCam) +
                    " holds (the format makes slot files in pairs)",
                slotShortfallRemedy(missing, list.slotSize));
        }
    }

    // Both cameras' pools below the pairs that a format of the whole card makes for the
    // category's share, by the format's rule (the most k with k pairs and 1 MiB within the
    // share). A card formatted for a smaller capacity holds fewer, so it is a note, not a finding.
    void notePoolBelowTheFormats(int db, std::size_t pairs, uint64_t pairSize) {
        const uint64_t kSpare = 1024 * 1024;
        uint64_t total = cardSpace().total;
        int proportion = g_sDB[db].proportion;
        if (proportion <= 0) return;
        uint64_t share = categoryShare(total, proportion);
        uint64_t formatted = share < kSpare ? 0 : (share - kSpare) / pairSize;
        if (pairs >= formatted) return;
        note(Kind::SlotShortfall, cardPath(categoryFolder(db)),
             categoryFolder(db) + ": " + std::to_string(pairs) +
                 " slot pairs (slot files and recordings), fewer than the " +
                 std::to_string(formatted) + " that a format of the card's " + humanBytes(total) +
                 " makes for its " + std::to_string(proportion) +
                 " % (formatted for a smaller capacity, or slot files lost)");
    }

    // With fewer cameras than the card holds folders for, the others are not looked at.
    void noteCamerasLeftOut() {
        for (int cam = cameras_; cam < DCF_CAM_NUM; ++cam) {
            std::string folders;
            for (int db : kCardCategories) {
                struct stat st {};
                if (stat(cardPath(cameraFolder(db, cam)).c_str(), &st) == 0)
                    folders += (folders.empty() ? "" : ", ") + cameraFolder(db, cam);
            }
            if (folders.empty()) continue;
            note(Kind::NotChecked, DCF_ROOT,
                 std::string("camera ") + g_sDB[DCF_DB_NORMAL].camName[cam] +
                     " was not looked at (--cameras " + std::to_string(cameras_) +
                     "), though the card has its folders: " + folders);
        }
    }

    int cameras_;
    std::vector<CameraList> lists_;
    CheckResult result_;
    const std::string fileSystem_ = cardFileSystem();
    // FAT32 and exFAT keep no slot file's reservation across a remount, and a mount removes no
    // file from them.
    const bool fatCard_ = fileSystem_ == "vfat" || fileSystem_ == "exfat";
    long videos_ = 0;  // catalogued recordings that have a GPS track
    std::set<std::string> recordPaths_, subPaths_, slotPaths_;
    std::map<std::string, Listing> listings_;  // by folder path
    std::map<ClipKey, std::vector<Clip>> clips_;
};

// The findings (or notes) as a JSON array.
void printJsonFindings(const std::vector<Finding> &findings, std::ostream &out) {
    out << "[";
    for (std::size_t i = 0; i < findings.size(); ++i) {
        const Finding &f = findings[i];
        out << (i == 0 ? "\n" : ",\n") << "    {\"kind\": " << jsonString(kindName(f.kind))
            << ", \"path\": " << jsonString(f.path) << ", \"text\": " << jsonString(f.text)
            << ", \"remedy\": " << (f.remedy.empty() ? "null" : jsonString(f.remedy)) << "}";
    }
    out << (findings.empty() ? "]" : "\n  ]");
}

// "kind: text; remedy: remedy", names from the card made printable.
std::string lineOf(const Finding &f) {
    return std::string(kindName(f.kind)) + ": " + printable(f.text) +
           (f.remedy.empty() ? "" : "; remedy: " + printable(f.remedy));
}

// The findings of a card that cannot be catalogued as it lies: what stops the mount, and the
// card root. The catalogue and the folders it covers are checked once the card is mended.
void checkUnmountable(CheckResult &result, const LayoutSurvey &survey,
                      const std::vector<UnreadableEntry> &unreadable) {
    for (const LayoutGap &gap : survey.gaps) {
        addFinding(result.findings, Kind::MissingLayout, cardPath(gap.folder), gap.text,
                   gap.remedy);
    }
    for (const UnreadableEntry &e : unreadable) {
        std::string what = e.danglingLink ? " is a link that points nowhere"
                                          : std::string(": its status cannot be read (") +
                                                std::strerror(e.error) + ")";
        const char *remedy = e.danglingLink      ? kRepair
                             : e.error == EACCES ? kReadAccess
                                                 : kFileSystemCheck;
        addFinding(result.findings, Kind::Unreadable, cardPath(e.path),
                   (e.subFile ? "sub file " : "") + e.path + what + ", so the card does not mount",
                   remedy);
    }
    checkCardRoot(result);
    result.notes.push_back({Kind::NotChecked,
                            DCF_ROOT,
                            "the catalogue and the camera folders are checked once the card "
                            "mounts again",
                            {}});
}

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
    std::string at;  // the path the next finding is about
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
            fresh.erase(it);
        }
        for (const auto &[path, r] : fresh) {
            at = path;
            add(name + ": " + path + " is on the card but was not catalogued");
        }
        at = cardPath(cameraFolder(h.db, h.cam));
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

void printCheckJson(const CheckResult &result, std::ostream &out) {
    out << "{\n  \"root\": " << jsonString(DCF_ROOT)
        << ",\n  \"fileSystem\": " << jsonString(cardFileSystem())
        << ",\n  \"clean\": " << (result.findings.empty() ? "true" : "false")
        << ",\n  \"recordings\": " << result.recordings << ",\n  \"subFiles\": " << result.subFiles
        << ",\n  \"slotFiles\": " << result.slotFiles << ",\n  \"gpsTracks\": " << result.gpsTracks
        << ",\n  \"findings\": ";
    printJsonFindings(result.findings, out);
    out << ",\n  \"notes\": ";
    printJsonFindings(result.notes, out);
    out << "\n}\n";
}

CheckResult checkCard(int cameras) {
    CheckResult result;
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
    if (cameraMissingEverywhere) readLayout(cameras);
    std::vector<UnreadableEntry> unreadable = unreadableEntries(cameras);
    if (!survey.gaps.empty() || !unreadable.empty()) {
        checkUnmountable(result, survey, unreadable);
        return result;
    }
    mountCatalogue(cameras, MountFor::Looking);
    struct Unmount {
        ~Unmount() { DCF_UnMount(); }
    } unmountWhenDone;
    return checkCatalogue(cameras);
}

void printCheck(const CheckResult &result, std::ostream &out, bool findingsOnly) {
    for (const Finding &f : result.findings) out << lineOf(f) << "\n";
    if (findingsOnly) return;
    for (const Finding &f : result.notes) out << "note: " << lineOf(f) << "\n";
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

// Where the card contradicts the recorder's configuration (given) or its own evidence, looked at
// before the check sets the table from the card. Without the configuration, a lost marker that
// the card does not prove is repaired with the configuration only.
void checkAgainstConfiguration(CheckResult &result, const std::vector<LayoutConflict> &conflicts,
                               bool configured, int cameras) {
    for (const LayoutConflict &c : conflicts) {
        addFinding(result.findings, c.mendable ? Kind::MissingLayout : Kind::WrongMode,
                   cardPath(categoryFolder(c.db)), c.text, c.remedy);
    }
    for (Finding &f : result.findings) {
        if (configured || f.kind != Kind::MissingLayout || f.remedy != kRepair) continue;
        for (int db : kCardCategories) {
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

int checkCommand(int cameras, CheckOutput output, std::ostream &out, std::ostream &err,
                 const Configuration &config) {
    CheckResult result;
    try {
        if (config.given()) configureTable(config, cameras);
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
    return result.findings.empty() ? kExitOk : kExitFindings;
}

}  // namespace dcfcard
