/*
 * Carries out the commands that format a card, list its catalogue and dump it, all by way of the
 * DCF library and the global table g_sDB. Formatting fills that table from the options, calls the
 * library, then reads the folders back and measures the slot files, so the exit code rests on what
 * is on the card as well as on the library's result. Listing and dumping mount the catalogue, take
 * a snapshot and unmount before they print, so their printers work on the copied lists and need no
 * mounted catalogue.
 */
#include "commands.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

#include "card.hpp"
#include "catalogue.hpp"
#include "config.hpp"
#include "output.hpp"
#include "units.hpp"

namespace dcfcard {
namespace {

// Throws the usage problem of one option.
[[noreturn]] void badOption(const std::string &option, const std::string &why) {
    throw CardError(option + ": " + why);
}

// The entries come back sorted, since readdir promises no order and the output should be the same
// from run to run. A folder that cannot be opened gives an empty list, so a caller cannot tell a
// missing folder from an empty one.
std::vector<std::string> namesIn(const std::string &folder) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// lstat looks at the entry itself, so a symbolic link to a folder does not count as a folder, and
// neither does a path that cannot be looked up.
bool isFolder(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "A 4 x 100.0 MiB" for the slot files of one camera folder.
std::string slotSummary(const std::string &camName, const std::string &folder) {
    // Keyed by reserved size, so slot files of equal size form one group and the groups come out
    // smallest first.
    std::map<uint64_t, int> sizes;
    for (const std::string &name : namesIn(folder)) {
        if (!isSlotName(name)) continue;
        struct stat st {};
        if (stat((folder + "/" + name).c_str(), &st) == 0) {
            // st_blocks counts units of 512 bytes whatever the block size of the file system, so
            // this is the space held, not the file's length: 204800 blocks make 104857600 bytes,
            // shown as 100 MiB. A slot file that cannot be looked up is left out of the summary.
            ++sizes[static_cast<uint64_t>(st.st_blocks) * 512];
        }
    }
    std::string text;
    for (auto [size, count] : sizes) {
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " x " + humanBytes(size);
    }
    return camName + " " + (text.empty() ? "none" : text);
}

// Reads the folders rather than the table, so it shows what the format made. Only the categories
// marked format-free in the table get the slot file summary, and the GPS folder gets a line only
// where it exists.
void printLayout(std::ostream &out) {
    for (int db : kCardCategories) {
        const DCF_DbInfo &e = g_sDB[db];
        std::string folder = cardPath(categoryFolder(db));
        std::string line = categoryFolder(db) + "/";
        // Pads the folder name to ten columns so that the entries of all categories start in the
        // same one.
        line.resize(10, ' ');
        std::string slots;
        for (const std::string &name : namesIn(folder)) {
            line += ' ';
            line += printable(name);
            if (isFolder(folder + "/" + name)) line += '/';
        }
        if (e.formatFree) {
            for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                slots += (slots.empty() ? "" : "; ") +
                         slotSummary(e.camName[cam], cardPath(cameraFolder(db, cam)));
            }
            line += "   slot files: " + slots;
        }
        out << "  " << line << "\n";
    }
    if (isFolder(cardPath(kGpsFolder))) out << "  " << kGpsFolder << "/\n";
}

// Prints the card's size, one row for each recording, then one summary line for each camera list.
// A card without recordings gets a sentence in place of the column headings, but its summary lines
// still follow.
void printTable(const std::vector<CameraList> &lists, const CardSpace &space, std::ostream &out) {
    char line[512];
    // DCF_ROOT must stay a string literal macro, since the compiler joins it to the literals on
    // both sides.
    out << "card " DCF_ROOT " (" << cardFileSystem() << "): " << humanBytes(space.total) << ", "
        << humanBytes(space.available) << " available\n";
    bool none = std::all_of(lists.begin(), lists.end(),
                            [](const CameraList &l) { return l.recordings.empty(); });
    // The time of a recording is the one its name carries: the recorder's clock, no zone.
    std::snprintf(line, sizeof line, "%-8s %-3s %5s %8s  %-19s %11s  %-9s %s\n", "CATEGORY", "CAM",
                  "POS", "SEQ", "CARD LOCAL TIME", "SIZE", "PROTECTED", "SUB FILE");
    out << (none ? "no recordings\n" : line);
    for (const CameraList &l : lists) {
        for (const Recording &r : l.recordings) {
            std::string sub = r.subPath.empty() ? "-"
                                                : printable(baseName(r.subPath)) + " (" +
                                                      humanBytes(r.subSize) + ")";
            // The widths repeat those of the headings above, so the two formats have to change
            // together. The buffer is shared with the headings, which are already written out by
            // now, and snprintf stops at its size however long the sub file's name is.
            std::snprintf(line, sizeof line, "%-8s %-3s %5d %8d  %-19s %11s  %-9s %s\n",
                          g_sDB[l.db].folderName, g_sDB[l.db].camName[l.cam], r.position, r.index,
                          nameTime(baseName(r.path)).c_str(), humanBytes(r.size).c_str(),
                          r.isProtected() ? "yes" : "no", sub.c_str());
            out << line;
        }
    }
    out << "\n";
    for (const CameraList &l : lists) {
        std::string name = listName(l.db, l.cam);
        auto count = static_cast<long long>(l.recordings.size());
        // The format has no line end because the slot files and the sub file mark may still
        // follow; the newline is written last.
        std::snprintf(line, sizeof line, "%-10s %4lld %-10s  %11s used  next number %d",
                      name.c_str(), count, plural(count, "recording").c_str(),
                      humanBytes(l.usedSize).c_str(), l.nextIndex);
        out << line;
        if (l.formatFree) {
            // No slot file of the camera holds space (exFAT reserves none): the size is unknown.
            out << "  " << counted(static_cast<long long>(l.slots.size()), "slot file") << " of "
                << (l.slotSize > 0 ? humanBytes(l.slotSize) : std::string("unknown size"));
        }
        if (l.subFiles) out << "  sub files";
        out << "\n";
    }
}

// DCF_DumpInfo's lines, with what it leaves out: it ends at its first empty list, and Share,
// which is never formatted, always is one, so Parking never shows.
void printDump(const std::vector<CameraList> &lists, const CardSpace &space, std::ostream &out) {
    constexpr uint64_t kMiB = 1024 * 1024;
    // Holds a path of DCF_PATH_LEN with the tabs and a size, which takes at most 20 digits as a
    // 64-bit number.
    char line[DCF_PATH_LEN + 64];
    // The division rounds down, so 1.9 MiB shows as 1MB.
    out << "Total Size " << space.total / kMiB << "MB\nAvailable Size " << space.available / kMiB
        << "MB\n";
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const CameraList &l = lists[i];
        // The heading is printed where the category differs from that of the list before, so the
        // lists have to arrive grouped by category. With two lists of one category and then one of
        // another, it comes before the first and the third.
        if (i == 0 || lists[i - 1].db != l.db) {
            out << "========= DB[" << g_sDB[l.db].folderName << "] =========\n";
        }
        out << "CAM[" << l.cam << "]: " << (l.subFiles ? "Enable Sub File." : "") << "\n"
            << "file cnt[" << l.fileCount << "]\nfile total size[" << l.usedSize << "]\n";
        if (l.recordings.empty()) out << "g_QueueHead Empty!\n";
        for (const Recording &r : l.recordings) {
            std::snprintf(line, sizeof line, "\t%40s\t\t%llu\n", printable(r.path).c_str(),
                          static_cast<unsigned long long>(r.size));
            out << line;
            if (l.subFiles && !r.subPath.empty()) {
                std::snprintf(line, sizeof line, "\t\t%40s\t%llu\n", printable(r.subPath).c_str(),
                              static_cast<unsigned long long>(r.subSize));
                out << line;
            }
        }
        // The counterpart of the heading's test, closing a category after its last list. The end
        // of the vector is tested first, so lists[i + 1] is read only where it exists.
        if (i + 1 == lists.size() || lists[i + 1].db != l.db) out << "\n\n";
    }
}

// "2024-03-01T08:00:00" of "2024-03-01 08:00:00".
std::string isoTime(std::string time) {
    // Only a space right after the ten characters of the date is replaced; any other text comes
    // back unchanged.
    if (time.size() > 10 && time[10] == ' ') time[10] = 'T';
    return time;
}

// Writes the document piece by piece, with text passed through jsonString and numbers written as
// they are. The keys slotSize, freeFileCount and slots appear only in format-free lists. An
// unknown slot size and a missing sub file are written as null, while subSize is written in either
// case.
void printJson(const std::vector<CameraList> &lists, const CardSpace &space, std::ostream &out) {
    out << "{\n  \"root\": " << jsonString(DCF_ROOT)
        << ",\n  \"fileSystem\": " << jsonString(cardFileSystem())
        << ",\n  \"totalBytes\": " << space.total << ",\n  \"availableBytes\": " << space.available
        << ",\n  \"lists\": [";
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const CameraList &l = lists[i];
        // The separator goes before each element but the first, so no comma is left over after the
        // last one; the slots and recordings below follow the same scheme.
        out << (i == 0 ? "\n" : ",\n")
            << "    {\"category\": " << jsonString(g_sDB[l.db].folderName)
            << ", \"categoryId\": " << l.db
            << ", \"camera\": " << jsonString(g_sDB[l.db].camName[l.cam])
            << ", \"cameraIndex\": " << l.cam
            << ", \"formatFree\": " << (l.formatFree ? "true" : "false")
            << ", \"subFiles\": " << (l.subFiles ? "true" : "false")
            << ", \"nextIndex\": " << l.nextIndex << ", \"fileCount\": " << l.fileCount
            << ", \"usedSize\": " << l.usedSize;
        if (l.formatFree) {
            out << ", \"slotSize\": "
                << (l.slotSize > 0 ? std::to_string(l.slotSize) : std::string("null"))
                << ", \"freeFileCount\": " << l.freeFileCount << ", \"slots\": [";
            for (std::size_t s = 0; s < l.slots.size(); ++s) {
                out << (s == 0 ? "" : ", ") << jsonString(l.slots[s]);
            }
            out << "]";
        }
        out << ",\n     \"recordings\": [";
        for (std::size_t k = 0; k < l.recordings.size(); ++k) {
            const Recording &r = l.recordings[k];
            out << (k == 0 ? "\n" : ",\n") << "      {\"position\": " << r.position
                << ", \"sequence\": " << r.index
                << ", \"time\": " << jsonString(isoTime(nameTime(baseName(r.path))))
                << ", \"path\": " << jsonString(r.path) << ", \"size\": " << r.size
                << ", \"protected\": " << (r.isProtected() ? "true" : "false")
                << ", \"mode\": " << r.mode << ", \"subPath\": ";
            if (r.subPath.empty()) {
                out << "null";
            } else {
                out << jsonString(r.subPath);
            }
            out << ", \"subSize\": " << r.subSize << "}";
        }
        // An empty array closes on the line where it opened; otherwise the bracket goes on a line
        // of its own below the recordings.
        out << (l.recordings.empty() ? "]}" : "\n     ]}");
    }
    out << "\n  ]\n}\n";
}

// Slot files of the format-free categories that hold less space than the catalogue will count
// for them: the format ran out of room, or the file system cannot reserve space.
std::string unreservedSlots() {
    std::string text;
    for (int db : kCardCategories) {
        if (!g_sDB[db].formatFree) continue;
        long total = 0, short_ = 0;
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            std::string folder = cardPath(cameraFolder(db, cam));
            for (const std::string &name : namesIn(folder)) {
                if (!isSlotName(name)) continue;
                struct stat st {};
                ++total;
                // A slot file counts as short when it cannot be looked up or when its blocks hold
                // less than the table's size for that camera. For a size of 104857600 bytes,
                // 204800 blocks are enough and 204799 are not. Its length would not tell, since a
                // file can be long without holding the blocks.
                if (stat((folder + "/" + name).c_str(), &st) != 0 ||
                    static_cast<uint64_t>(st.st_blocks) * 512 < g_sDB[db].freeFileSize[cam]) {
                    ++short_;
                }
            }
        }
        // A category without any slot file also ends here, with a total of 0; poolsWithoutPair is
        // the one to report it.
        if (short_ == 0) continue;
        text += (text.empty() ? "" : "; ") + std::to_string(short_) + " of " +
                counted(total, "slot file") + " of " + categoryFolder(db);
    }
    return text;
}

// The format-free categories whose pool got no slot pair: every recording there would fail.
// A pair is made while the category's share of the capacity holds it and 1 MiB more.
std::string poolsWithoutPair(uint64_t capacity) {
    std::string text;
    for (int db : kCardCategories) {
        const DCF_DbInfo &e = g_sDB[db];
        if (!e.formatFree) continue;
        bool paired = true;
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            std::vector<std::string> names = namesIn(cardPath(cameraFolder(db, cam)));
            // Each camera needs at least one slot file, so slot files of one camera alone do not
            // make a pair. Once one camera has none, the result stays false.
            paired = paired && std::any_of(names.begin(), names.end(), isSlotName);
        }
        if (paired) continue;
        uint64_t share = categoryShare(capacity, e.proportion);
        text += (text.empty() ? "" : "; ") + categoryFolder(db) + ": no slot pair fits in its " +
                humanBytes(share) + " share (a pair takes " +
                humanBytes(e.freeFileSize[0] + e.freeFileSize[1]) + ")";
    }
    return text;
}

}  // namespace

// Calls the library only after the options have passed, and checks the card even when the library
// reports success. Bad options throw and a failed format returns at once, but the two checks after
// it both run, so one call can report a category without a pair and slot files short of space
// together. The quiet option silences the layout only; problems still go to err.
int formatCard(const FormatOptions &options, std::ostream &out, std::ostream &err) {
    // Has to come first: the test for a format-free category below and both checks after the
    // format read the table that this call fills.
    configureTable(options.config, options.cameras);
    uint64_t cardBytes = cardSpace().total;
    uint64_t capacity = options.capacity.value_or(cardBytes);
    // Tested after the default is applied, so it refuses a given 0 as well as a card whose size
    // reads as 0.
    if (capacity == 0) badOption("--capacity", "a card holds more than 0 bytes");
    bool anyFormatFree = false;
    for (int db : kCardCategories) anyFormatFree = anyFormatFree || g_sDB[db].formatFree != 0;
    if (options.capacity && !anyFormatFree) {
        badOption("--capacity",
                  "it sizes the slot pools only, and no category is format-free (--format-free)");
    }
    if (capacity > cardBytes) {
        badOption("--capacity", humanBytes(capacity) + " is more than the card's " +
                                    humanBytes(cardBytes) + "; the slot pools would not fit");
    }
    // Encloses the DCF_Format call alone: it is ended before its text is read and before anything
    // is written to out or err.
    LibraryOutput library;
    int result = DCF_Format(static_cast<int64_t>(capacity), options.cameras);
    library.end();
    // Shown only when the format fails; after a success the library's own lines are dropped.
    std::string said = printable(library.text(), true);
    if (result != 0) {
        err << said << "dcfcard format: DCF_Format failed with " << result
            << " (a card to format must be empty)\n";
        return kExitFindings;
    }
    if (!options.quiet) {
        out << "formatted " DCF_ROOT ": capacity " << humanBytes(capacity) << ", "
            << options.cameras << (options.cameras == 1 ? " camera\n" : " cameras\n");
        printLayout(out);
    }
    int status = kExitOk;
    std::string unpaired = poolsWithoutPair(capacity);
    if (!unpaired.empty()) {
        err << "dcfcard format: " << unpaired << "\n";
        status = kExitFindings;
    }
    std::string unreserved = unreservedSlots();
    if (!unreserved.empty()) {
        err << "dcfcard format: the card could not reserve the space of " << unreserved
            << " (card full, or a file system without space reservation)\n";
        status = kExitFindings;
    }
    return status;
}

// The snapshot is taken between mount and unmount, and the printing works on that copy. The exit
// code is kExitOk whatever the lists hold, so an empty card is no failure.
int listCard(int cameras, bool json, std::ostream &out) {
    mountCatalogue(cameras, MountFor::Looking);
    std::vector<CameraList> lists = snapshot(cameras);
    DCF_UnMount();
    CardSpace space = cardSpace();
    if (json) {
        printJson(lists, space, out);
    } else {
        printTable(lists, space, out);
    }
    return kExitOk;
}

// Keeps the order of listCard: a return added between the mount and DCF_UnMount would skip the
// unmount.
int dumpCard(int cameras, std::ostream &out) {
    mountCatalogue(cameras, MountFor::Looking);
    std::vector<CameraList> lists = snapshot(cameras);
    DCF_UnMount();
    printDump(lists, cardSpace(), out);
    return kExitOk;
}

}  // namespace dcfcard
