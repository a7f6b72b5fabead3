// The names, paths and clips of the card's files.
#include "card_names.hpp"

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

#include "layout.hpp"

namespace dcfcard::checking {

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

// The key of a recording name (or path), when it follows the grammar.
std::optional<ClipKey> clipKeyOf(std::string_view path) {
    auto f = parseName(baseName(path));
    if (!f) return std::nullopt;
    return ClipKey{f->prefix == g_sDB[DCF_DB_PHOTO].prefix, nameTime(baseName(path)), f->sequence};
}

}  // namespace dcfcard::checking
