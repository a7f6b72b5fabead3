#include "commands.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

#include "card.hpp"
#include "catalogue.hpp"
#include "output.hpp"
#include "units.hpp"

namespace dcfcard {
namespace {

// Throws the usage problem of one option.
[[noreturn]] void badOption(const std::string &option, const std::string &why) {
    throw CardError(option + ": " + why);
}

template <class Parse>
auto parsed(const std::string &option, Parse &&parse) {
    try {
        return parse();
    } catch (const std::invalid_argument &e) {
        badOption(option, e.what());
    }
}

void configureTable(const FormatOptions &options) {
    for (int db : kCardCategories) {
        g_sDB[db].formatFree = 0;
        g_sDB[db].subFileEnable[0] = g_sDB[db].subFileEnable[1] = 0;
    }
    for (const std::string &name : splitList(options.formatFree)) {
        g_sDB[parsed("--format-free", [&] { return parseCategory(name); })].formatFree = 1;
    }
    for (const std::string &item : splitList(options.subFiles)) {
        std::vector<std::string> parts = splitList(item, ':');
        if (parts.empty() || parts.size() > 2)
            badOption("--sub-files", "\"" + item + "\" is not CAT:CAM");
        int db = parsed("--sub-files", [&] { return parseCategory(parts[0]); });
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            if (parts.size() == 1 ||
                parsed("--sub-files", [&] { return parseCamera(parts[1]); }) == cam) {
                g_sDB[db].subFileEnable[cam] = 1;
            }
        }
    }
    for (const std::string &item : splitList(options.slotSizes)) {
        std::vector<std::string> parts = splitList(item, ':');
        if (parts.size() != 3) badOption("--slot-size", "\"" + item + "\" is not CAT:CAM:SIZE");
        int db = parsed("--slot-size", [&] { return parseCategory(parts[0]); });
        int cam = parsed("--slot-size", [&] { return parseCamera(parts[1]); });
        uint64_t size = parsed("--slot-size", [&] { return parseSize(parts[2]); });
        // The library reserves a slot's space with a 32-bit signed length.
        if (size >= (uint64_t{1} << 31)) badOption("--slot-size", "a slot file stays below 2 GiB");
        g_sDB[db].freeFileSize[cam] = size;
    }
    for (int db : kCardCategories) {
        const DCF_DbInfo &e = g_sDB[db];
        if (!e.formatFree) continue;
        std::string name = e.folderName;
        if (e.subFileEnable[0] || e.subFileEnable[1]) {
            badOption("--sub-files",
                      name + " is format-free; a category keeps slot files or sub files, not both");
        }
        if (options.cameras != DCF_CAM_NUM) {
            badOption("--format-free", "slot files are made for both cameras: use --cameras 2");
        }
        if (e.freeFileSize[0] + e.freeFileSize[1] == 0) {
            badOption("--slot-size", name + " is format-free with slot files of 0 bytes");
        }
    }
}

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

bool isFolder(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "A 4 x 100.0 MiB" for the slot files of one camera folder.
std::string slotSummary(const std::string &camName, const std::string &folder) {
    std::map<uint64_t, int> sizes;
    for (const std::string &name : namesIn(folder)) {
        if (name.rfind(".FREE", 0) != 0) continue;
        struct stat st {};
        if (stat((folder + "/" + name).c_str(), &st) == 0) {
            ++sizes[static_cast<uint64_t>(st.st_blocks) * 512];
        }
    }
    std::string text;
    for (auto [size, count] : sizes) {
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " x " + humanBytes(size);
    }
    return camName + " " + (text.empty() ? "none" : text);
}

void printLayout(std::ostream &out) {
    for (int db : kCardCategories) {
        const DCF_DbInfo &e = g_sDB[db];
        std::string folder = cardPath(e.folderName);
        std::string line = std::string(e.folderName) + "/";
        line.resize(10, ' ');
        std::string slots;
        for (const std::string &name : namesIn(folder)) {
            line += " " + name + (isFolder(folder + "/" + name) ? "/" : "");
        }
        if (e.formatFree) {
            for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                slots += (slots.empty() ? "" : "; ") +
                         slotSummary(e.camName[cam], folder + "/" + e.camName[cam]);
            }
            line += "   slot files: " + slots;
        }
        out << "  " << line << "\n";
    }
    if (isFolder(cardPath("GPSdata"))) out << "  GPSdata/\n";
}

void printTable(const std::vector<CameraList> &lists, const CardSpace &space, std::ostream &out) {
    char line[512];
    out << "card " DCF_ROOT ": " << humanBytes(space.total) << ", " << humanBytes(space.available)
        << " available\n";
    std::snprintf(line, sizeof line, "%-8s %-3s %5s %8s  %-19s %11s  %-9s %s\n", "CATEGORY", "CAM",
                  "POS", "SEQ", "TIME", "SIZE", "PROTECTED", "SUB FILE");
    out << line;
    for (const CameraList &l : lists) {
        for (const Recording &r : l.recordings) {
            std::string sub = r.subPath.empty() ? "-"
                                                : std::string(baseName(r.subPath)) + " (" +
                                                      humanBytes(r.subSize) + ")";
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
        std::snprintf(line, sizeof line, "%-10s %4zu recordings  %11s used  next number %d",
                      name.c_str(), l.recordings.size(), humanBytes(l.usedSize).c_str(),
                      l.nextIndex);
        out << line;
        if (l.formatFree) {
            out << "  " << l.slots.size() << " slot files of " << humanBytes(l.slotSize);
        }
        if (l.subFiles) out << "  sub files";
        out << "\n";
    }
}

// "2024-03-01T08:00:00" of "2024-03-01 08:00:00".
std::string isoTime(std::string time) {
    if (time.size() > 10 && time[10] == ' ') time[10] = 'T';
    return time;
}

void printJson(const std::vector<CameraList> &lists, const CardSpace &space, std::ostream &out) {
    out << "{\n  \"root\": " << jsonString(DCF_ROOT) << ",\n  \"totalBytes\": " << space.total
        << ",\n  \"availableBytes\": " << space.available << ",\n  \"lists\": [";
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const CameraList &l = lists[i];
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
            out << ", \"slotSize\": " << l.slotSize << ", \"freeFileCount\": " << l.freeFileCount
                << ", \"slots\": [";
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
        out << (l.recordings.empty() ? "]}" : "\n     ]}");
    }
    out << "\n  ]\n}\n";
}

}  // namespace

int formatCard(const FormatOptions &options, std::ostream &out, std::ostream &err) {
    configureTable(options);
    uint64_t capacity = options.capacity.value_or(cardSpace().total);
    if (capacity > static_cast<uint64_t>(INT64_MAX)) badOption("--capacity", "too large");
    Diversion library;
    int result = DCF_Format(static_cast<int64_t>(capacity), options.cameras);
    library.end();
    std::string said = library.text();
    if (result != 0) {
        err << said << "dcfcard format: DCF_Format failed with " << result
            << " (a card to format must be empty)\n";
        return kExitFindings;
    }
    out << "formatted " DCF_ROOT ": capacity " << humanBytes(capacity) << ", " << options.cameras
        << (options.cameras == 1 ? " camera\n" : " cameras\n");
    printLayout(out);
    return kExitOk;
}

int listCard(int cameras, bool json, std::ostream &out) {
    mountCatalogue(cameras);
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

int dumpCard(int cameras) {
    mountCatalogue(cameras);
    DCF_DumpInfo();
    std::fflush(stdout);
    DCF_UnMount();
    return kExitOk;
}

}  // namespace dcfcard
