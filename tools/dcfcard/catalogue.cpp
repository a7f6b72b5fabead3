/*
 * Copies the mounted catalogue from the library's tables and queues into CameraList values, and
 * takes recording names apart. snapshot takes no lock itself, so nothing may change the queues
 * while it runs. parseName decides whether a name has the expected form, and nameTime relies on it
 * for the printed time. The remaining functions build or cut text for output.
 */
#include "catalogue.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "card.hpp"

namespace dcfcard {
namespace {

// Reads `width` decimal digits at `at`.
bool digits(std::string_view text, std::size_t at, std::size_t width, int &out) {
    // A field that would run past the end is refused before any character is read. On a later
    // failure out may already hold some of the digits.
    if (at + width > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// The size a record's field stands for: the field itself, or, where it shows 0xFFFFFFFF (a file
// of 4 GiB or more, whose true size the library counts but the field cannot hold), the allocated
// size of the file on the card, measured as the library measures it.
uint64_t trueSize(uint32_t field, const char *path) {
    struct stat st {};
    // The file is looked at only when the field is at its maximum; if its status cannot be read,
    // the maximum itself is returned.
    if (field != UINT32_MAX || stat(path, &st) != 0) return field;
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

}  // namespace

std::vector<CameraList> snapshot(int cameras) {
    std::vector<CameraList> lists;
    for (int db : kCardCategories) {
        for (int cam = 0; cam < cameras && cam < DCF_CAM_NUM; ++cam) {
            const DCF_DbInfo &entry = g_sDB[db];
            CameraList list;
            list.db = db;
            list.cam = cam;
            list.formatFree = entry.formatFree != 0;
            list.subFiles = entry.subFileEnable[cam] != 0;
            list.nextIndex = entry.nextIndex[cam];
            list.fileCount = entry.fileCount[cam];
            list.freeFileCount = entry.freeFileCount[cam];
            list.usedSize = entry.usedSize[cam];
            list.slotSize = entry.freeFileSize[cam];
            int position = 0;
            // The queues of all categories lie in one array, camera after camera: with two
            // cameras, category 1 and camera 1 use queue 1 * 2 + 1 = 3.
            for (const DCF_FileInfo *r = g_QueueHead[db * DCF_CAM_NUM + cam].tqh_first;
                 r != nullptr; r = r->link.tqe_next) {
                // Stops a walk that would not end, such as a queue linked back into itself. It
                // triggers only when another record follows, so a queue of exactly kMaxRecords
                // still counts as ending.
                if (list.recordings.size() >= kMaxRecords) {
                    list.listEnds = false;
                    break;
                }
                Recording rec;
                rec.position = position++;
                rec.path = r->path;
                rec.subPath = r->subPath;
                rec.index = r->index;
                rec.cam = r->cam;
                rec.timeKey = r->timeKey;
                rec.size = trueSize(r->size, r->path);
                rec.subSize = trueSize(r->subSize, r->subPath);
                rec.mode = r->mode;
                list.recordings.push_back(std::move(rec));
            }
            // Otherwise the slots stay empty. A walk cut short here clears the same listEnds flag
            // as one over the recordings.
            if (list.formatFree) {
                for (const DCF_FreeFile *s =
                         g_QueueFormatFreeHead[db * DCF_CAM_NUM + cam].tqh_first;
                     s != nullptr; s = s->link.tqe_next) {
                    if (list.slots.size() >= kMaxRecords) {
                        list.listEnds = false;
                        break;
                    }
                    list.slots.emplace_back(s->path);
                }
            }
            lists.push_back(std::move(list));
        }
    }
    return lists;
}

// Splits a name by fixed positions: "ABC20240101-120000-7.mp4" gives prefix "ABC", the date and
// time, sequence 7 and extension "mp4". The shortest form, with one digit of sequence and one
// character of extension, has 22 characters.
std::optional<NameFields> parseName(std::string_view name) {
    // The shape test: 22 characters at least, "-" at 11 and 18, a "." after position 18 with
    // something behind it.
    if (name.size() < 22 || name[11] != '-' || name[18] != '-') return std::nullopt;
    std::size_t dot = name.find('.', 19);
    if (dot == std::string_view::npos || dot + 1 >= name.size()) return std::nullopt;
    NameFields f;
    f.prefix = std::string(name.substr(0, 3));
    // Checks for digits only, not for ranges, so a month of 13 passes.
    if (!digits(name, 3, 4, f.year) || !digits(name, 7, 2, f.month) || !digits(name, 9, 2, f.day) ||
        !digits(name, 12, 2, f.hour) || !digits(name, 14, 2, f.minute) ||
        !digits(name, 16, 2, f.second)) {
        return std::nullopt;
    }
    // A dot directly after the second dash leaves no sequence number.
    if (dot == 19) return std::nullopt;
    long long sequence = 0;
    for (std::size_t i = 19; i < dot; ++i) {
        // The limit is tested before the multiplication, so the value stays near 10^13 at most and
        // cannot overflow. Leading zeros are accepted: "007" gives 7.
        if (name[i] < '0' || name[i] > '9' || sequence > 1'000'000'000'000LL) return std::nullopt;
        sequence = sequence * 10 + (name[i] - '0');
    }
    f.sequence = sequence;
    f.extension = std::string(name.substr(dot + 1));
    return f;
}

std::string nameTime(std::string_view name) {
    auto f = parseName(name);
    if (!f) return "?";
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", f->year, f->month, f->day,
                  f->hour, f->minute, f->second);
    return text;
}

// The result points into the argument and is valid only as long as that text. A path ending in a
// slash gives an empty name.
std::string_view baseName(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string listName(int db, int cam) {
    return std::string(g_sDB[db].folderName) + "/" + g_sDB[db].camName[cam];
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not negative and do not fall
    // under the control character test; they pass unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace dcfcard
