// The pass over the catalogue's lists: counters, recordings, sub files and slot files.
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

// A file that the catalogue lists (what: "", "sub file ", "slot file ") whose cluster chain
// disagrees with its length: the recorder's next write or deletion of it finds that. False
// for such a file, whose data nothing may read then: the driver, meeting a start cluster
// off the card, turns the card read-only.
bool Checker::checkChain(const std::string &path, const std::string &what) {
    if (DCF_CheckFileChain(path.c_str()) != 1) return true;
    add(Kind::BadChain, path,
        what + onCardName(path) + ": its cluster chain disagrees with its length");
    return false;
}

// A file set aside for its cluster chain.
void Checker::reportSetAside(const std::string &path) {
    add(Kind::SetAside, path,
        onCardName(path) + " was set aside: its cluster chain disagreed with its length");
}

// A recording name on something that is not a file: the catalogue must not hold it.
void Checker::checkIsAFile(const std::string &path, const char *listed) {
    if (const char *what = notAFile(typeAt(path))) {
        add(Kind::NotAFile, path,
            onCardName(path) + " has a recording name but is " + what + listed);
    }
}

void Checker::checkCounters(const CameraList &list) {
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

void Checker::checkRecordings(const CameraList &list) {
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
            add(Kind::MissingFile, r.subPath, at + "sub file " + r.subPath + " is not on the card");
        }
        checkIsAFile(r.subPath, ", and the catalogue lists it as a sub file");
        checkChain(r.subPath, "sub file ");
    }
    if (camFd >= 0) close(camFd);
}

void Checker::checkSlots(const CameraList &list) {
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
            add(Kind::WrongFolder, slot, name + ": slot file " + slot + " lies in another folder",
                kFreshMount);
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
                name + ": slot file " + file + " is not named " + kSlotPrefix + std::to_string(n));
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
             name + ": " + std::to_string(count) + " slot files numbered with gaps: no " + gaps +
                 " (highest " + kSlotPrefix + std::to_string(highest) + ")");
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
void Checker::checkSlotSpace(const CameraList &list) {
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
                : name + ": " + std::to_string(empty) + " of " + std::to_string(list.slots.size()) +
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

}  // namespace dcfcard::checking
