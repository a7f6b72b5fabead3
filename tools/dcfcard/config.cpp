/*
 * Turns the settings of a configuration into entries of the global table g_sDB and compares a
 * card's folders with that table. readConfigFile adds the settings of a file as unparsed text, and
 * configureTable parses them, writes them to the table and checks how they combine; it has to run
 * before layoutConflicts is called with configured set. A refused setting throws CardError with
 * its source in front. On the card's side, modeEvidence gathers the markers, slot files and sub
 * folders of a category, from which layoutConflicts and provenFormatFree draw their conclusions.
 */
#include "config.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "catalogue.hpp"
#include "output.hpp"
#include "units.hpp"

namespace dcfcard {
namespace {

// Throws the usage problem of one setting, its source first.
[[noreturn]] void badSetting(const std::string &source, const std::string &why) {
    throw CardError(source + ": " + why);
}

// Runs a parser and turns its std::invalid_argument into a CardError that names the setting's
// source; other exceptions pass through. The result has the parser's own type, and as badSetting
// does not return, the catch branch needs no value.
template <class Parse>
auto parsed(const std::string &source, Parse &&parse) {
    try {
        return parse();
    } catch (const std::invalid_argument &e) {
        badSetting(source, e.what());
    }
}

// An event moves the newest clip of each camera from Normal into Event, its sub file with it:
// where one of the two keeps sub files for a camera and the other does not, the move of that
// camera fails while the other camera's clip moves, and the event's pair is split.
void requireSubFilesAgreeForEvents(const std::string &source) {
    const DCF_DbInfo &from = g_sDB[DCF_DB_NORMAL];
    const DCF_DbInfo &to = g_sDB[DCF_DB_EVENT];
    if (from.formatFree || to.formatFree) return;  // no event move in format-free mode
    for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
        // Compares the flags as on or off rather than by value, so two different values other than
        // 0 still agree.
        if ((from.subFileEnable[cam] != 0) == (to.subFileEnable[cam] != 0)) continue;
        badSetting(source, std::string(from.folderName) + " and " + to.folderName +
                               " keep sub files for different cameras (camera " +
                               from.camName[cam] + "): an event moves both cameras' clips from " +
                               from.folderName + " to " + to.folderName +
                               " and would split the pair; give both the same cameras");
    }
}

// The items of a list setting, each category (and camera, where the second part names one)
// named once, every category and camera parsed.
std::vector<std::vector<std::string>> itemsOf(const Setting &setting, std::size_t maxParts,
                                              const char *form, bool camerasSecond = true) {
    auto items = parsed(setting.source, [&] { return splitItems(setting.value, maxParts, form); });
    std::set<std::pair<int, int>> seen;
    for (const auto &parts : items) {
        // Category and camera are parsed here for each item, so the callers can call parseCategory
        // and parseCamera on the same parts again without parsed(): text that those refuse has
        // already thrown here with its source.
        int db = parsed(setting.source, [&] { return parseCategory(parts[0]); });
        // A camera of -1 stands for an item without one, so CAT beside CAT:CAM passes as two
        // different items while a second CAT is refused. With camerasSecond false the second part
        // is no camera, as in CAT:PERCENT, and two percentages for one category count as a repeat.
        int cam = parts.size() > 1 && camerasSecond
                      ? parsed(setting.source, [&] { return parseCamera(parts[1]); })
                      : -1;
        if (!seen.insert({db, cam}).second) {
            badSetting(setting.source,
                       (cam < 0 ? categoryFolder(db) : listName(db, cam)) + " is given twice");
        }
    }
    return items;
}

// A whole percentage from 0 to 100.
int parsePercent(const std::string &text) {
    int value = -1;
    std::size_t used = 0;
    try {
        // stoi stops at the first character that does not belong to the number and reports in used
        // how far it came: for "20%" it reads 2 of 3 characters, and the length test below refuses
        // the text.
        value = std::stoi(text, &used);
    } catch (const std::exception &) {
        // stoi throws for text without a number and for one too large for an int; both end in the
        // same message below.
        used = 0;
    }
    // For empty text used equals the length, so the length test alone would let it through. The
    // plus sign needs its own test because stoi accepts it.
    if (used != text.size() || text.empty() || value < 0 || value > 100 || text[0] == '+') {
        throw std::invalid_argument("not a share from 0 to 100 percent: \"" + text + "\"");
    }
    return value;
}

// Stores the given shares first and then adds up those of all card categories, so a category that
// is not named counts with the share already in the table. Naming one with 60 while the others
// hold 50 together gives 110 and is refused.
void setShares(const Setting &setting) {
    int total = 0;
    for (const auto &parts : itemsOf(setting, 2, "CAT:PERCENT", false)) {
        if (parts.size() != 2)
            badSetting(setting.source, "\"" + parts[0] + "\" is not CAT:PERCENT");
        int db = parseCategory(parts[0]);
        g_sDB[db].proportion = parsed(setting.source, [&] { return parsePercent(parts[1]); });
    }
    for (int db : kCardCategories) total += g_sDB[db].proportion;
    if (total > 100) {
        badSetting(setting.source, "the shares of the categories add up to " +
                                       std::to_string(total) + " percent of the card, above 100");
    }
}

// Does not follow symbolic links, so a link whose target is gone still exists here.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool isFolder(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Stops at the first slot file, since one is enough as evidence. A folder that cannot be opened
// counts as holding none.
bool holdsSlotFile(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) return false;
    bool found = false;
    while (struct dirent *entry = readdir(dir)) {
        // The assignment inside the condition is intended: found keeps the answer for the return
        // after the folder is closed.
        if ((found = isSlotName(entry->d_name))) break;
    }
    closedir(dir);
    return found;
}

std::string modeName(bool formatFree) {
    return formatFree ? "format-free" : "plain";
}

// What to do where the card and the recorder disagree on a category's mode: the card keeps its
// recordings only under the mode it was formatted with.
std::string modeRemedy(int db, bool cardFormatFree) {
    return "configure the recorder's " + categoryFolder(db) + " as " + modeName(cardFormatFree) +
           ", as the card was formatted; or copy its recordings off and format the card for the "
           "configuration";
}

}  // namespace

// Reads one "key = value" per line and skips blank lines and those that begin with #. Values are
// stored as text and parsed only by configureTable. A setting that config already holds wins over
// the file, yet its line is still checked for a known key and for repetition.
void readConfigFile(const std::string &path, Configuration &config) {
    std::ifstream in(path);
    if (!in) throw CardError("--config " + path + ": " + std::strerror(errno));
    struct Key {
        const char *name;
        std::optional<Setting> *setting;
    };
    // Ties each key to its member of the caller's configuration; a new key needs a row here and
    // its name in the message for unknown keys.
    const Key keys[] = {{"format-free", &config.formatFree},
                        {"sub-files", &config.subFiles},
                        {"slot-size", &config.slotSizes},
                        {"share", &config.shares}};
    auto trim = [](std::string text) {
        const char *space = " \t\r";
        // For text of blanks alone the first erase removes everything. The search for the last
        // character then finds nothing, and npos + 1 wraps to 0, so the second erase works on an
        // empty string without harm. The \r in the set lets files with Windows line ends read the
        // same.
        text.erase(0, text.find_first_not_of(space));
        text.erase(text.find_last_not_of(space) + 1);
        return text;
    };
    std::set<std::string> seen;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string where = path + ":" + std::to_string(number);
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        // Only the first equals sign divides the line, so a value may contain further ones.
        std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            badSetting(where, "not \"key = value\": " + printable(line));
        std::string key = trim(line.substr(0, equals));
        const Key *known = nullptr;
        for (const Key &k : keys) {
            if (key == k.name) known = &k;
        }
        if (known == nullptr) {
            badSetting(where, "unknown key \"" + printable(key) +
                                  "\" (format-free, sub-files, slot-size, share)");
        }
        // Catches repeats within the file only; a key whose setting was given before the file was
        // read is no repeat.
        if (!seen.insert(key).second) badSetting(where, key + " is given twice");
        if (!known->setting->has_value()) {
            *known->setting = Setting{trim(line.substr(equals + 1)), where + ": " + key};
        }
    }
    // getline ends the loop at the end of the file and on a read error alike; bad() tells the
    // second from the first, so a half-read configuration is not taken as complete.
    if (in.bad()) throw CardError("--config " + path + ": " + std::strerror(errno));
    config.fromFile = true;
}

// The order of the steps counts: format-free comes before the slot sizes, which are refused for a
// plain category, and the checks on combinations come last, when all settings are in the table.
// Slot sizes and shares are not reset, so a category that is not named keeps what the table holds.
// The first problem throws and leaves the table changed up to that point.
void configureTable(const Configuration &config, int cameras) {
    for (int db : kCardCategories) {
        // Without this reset a category made format-free by an earlier call would stay so when the
        // new configuration does not name it.
        g_sDB[db].formatFree = 0;
        g_sDB[db].subFileEnable[0] = g_sDB[db].subFileEnable[1] = 0;
    }
    if (config.formatFree) {
        for (const auto &parts : itemsOf(*config.formatFree, 1, "a category")) {
            g_sDB[parseCategory(parts[0])].formatFree = 1;
        }
    }
    if (config.subFiles) {
        const Setting &setting = *config.subFiles;
        for (const auto &parts : itemsOf(setting, 2, "CAT or CAT:CAM")) {
            int db = parseCategory(parts[0]);
            for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
                // An item without a camera stands for all cameras in use and passes over the
                // others, while naming a camera out of use is an error. With cameras at 1, CAT
                // sets the flag of index 0 only, and CAT:CAM for index 1 is refused.
                if (parts.size() == 1 || parseCamera(parts[1]) == cam) {
                    if (cam >= cameras && parts.size() > 1) {
                        badSetting(setting.source, "camera " + std::string(g_sDB[db].camName[cam]) +
                                                       " is not formatted with --cameras " +
                                                       std::to_string(cameras));
                    }
                    if (cam < cameras) g_sDB[db].subFileEnable[cam] = 1;
                }
            }
        }
    }
    if (config.slotSizes) {
        const Setting &setting = *config.slotSizes;
        for (const auto &parts : itemsOf(setting, 3, "CAT:CAM:SIZE")) {
            if (parts.size() != 3)
                badSetting(setting.source, "\"" + parts[0] + "...\" is not CAT:CAM:SIZE");
            int db = parseCategory(parts[0]);
            int cam = parseCamera(parts[1]);
            uint64_t size = parsed(setting.source, [&] { return parseSize(parts[2]); });
            if (!g_sDB[db].formatFree) {
                badSetting(setting.source,
                           categoryFolder(db) + " has no slot files: name it in --format-free too");
            }
            if (size == 0) badSetting(setting.source, "a slot file needs more than 0 bytes");
            // The library reserves a slot's space with a 32-bit signed length.
            if (size >= (uint64_t{1} << 31))
                badSetting(setting.source, "a slot file stays below 2 GiB");
            // Only sizes from 1 to 2147483647 bytes reach the table.
            g_sDB[db].freeFileSize[cam] = size;
        }
    }
    if (config.shares) setShares(*config.shares);
    // Sub file flags are also checked when no such setting was given, so the option's name then
    // serves as the source.
    std::string subFiles = config.subFiles ? config.subFiles->source : "--sub-files";
    for (int db : kCardCategories) {
        const DCF_DbInfo &e = g_sDB[db];
        if (!e.formatFree) continue;
        std::string name = e.folderName;
        // The setting has a value here: the flags were cleared at the start and only
        // config.formatFree sets them again, so a format-free category implies it.
        std::string formatFree = config.formatFree->source;
        if (e.subFileEnable[0] || e.subFileEnable[1]) {
            badSetting(subFiles, name +
                                     " is format-free; a category keeps slot files or sub "
                                     "files, not both");
        }
        if (cameras != DCF_CAM_NUM) {
            badSetting(formatFree, "slot files are made for both cameras: use --cameras 2");
        }
        // A size of 0 can only be one the table held before, since a given 0 has been refused
        // above.
        if (e.freeFileSize[0] == 0 || e.freeFileSize[1] == 0) {
            badSetting(config.slotSizes ? config.slotSizes->source : "--slot-size",
                       name + " is format-free with slot files of 0 bytes");
        }
    }
    // Runs whether or not sub files were configured, and needs the final modes and flags of both
    // Normal and Event.
    requireSubFilesAgreeForEvents(subFiles);
}

// Tells the mode a card was formatted with, or nullopt where the evidence settles nothing. Markers
// outrank the rest; without any, slot files alone speak for format-free and a sub folder alone for
// plain, while both or neither leave it open.
std::optional<bool> ModeEvidence::provenFormatFree() const {
    // With exactly one marker present, the format-free flag is itself the answer: true if that is
    // the one, false if the plain one is.
    if (plainMarker != formatFreeMarker) return formatFreeMarker;
    if (plainMarker) return std::nullopt;  // both markers: the card contradicts itself
    if (slotFiles != anySubFolder()) return slotFiles;
    return std::nullopt;
}

// Looks up what the card holds for one category. Without the category's folder it returns at once
// and the other members say nothing, so a caller tests folder first.
ModeEvidence modeEvidence(int db, int cameras) {
    ModeEvidence e;
    std::string folder = cardPath(categoryFolder(db));
    e.folder = isFolder(folder);
    if (!e.folder) return e;
    e.plainMarker = exists(folder + "/" + kMarkerFormat);
    e.formatFreeMarker = exists(folder + "/" + kMarkerFormatFree);
    for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
        // Slot files are looked for with both cameras, even one out of use, but a sub folder
        // counts only for a camera below cameras. Once a slot file is found the remaining folder
        // is not searched.
        e.slotFiles = e.slotFiles || holdsSlotFile(cardPath(cameraFolder(db, cam)));
        e.subFolder[cam] = cam < cameras && exists(cardPath(subFolder(db, cam)));
    }
    return e;
}

// Without a configuration only contradictions within the card are reported; with one, the card is
// compared with g_sDB, which must already be filled. A category may add several conflicts, and one
// without a folder adds none.
std::vector<LayoutConflict> layoutConflicts(int cameras, bool configured) {
    std::vector<LayoutConflict> found;
    for (int db : kCardCategories) {
        ModeEvidence e = modeEvidence(db, cameras);
        if (!e.folder) continue;
        std::string name = categoryFolder(db);
        if (!configured) {
            // This test and the next each require the other marker to be absent, so a category
            // carrying both adds no conflict here.
            if (e.plainMarker && e.slotFiles && !e.formatFreeMarker) {
                found.push_back({db,
                                 name + " carries the plain marker " + kMarkerFormat +
                                     " beside slot files: the card was formatted format-free, "
                                     "or the slot files came later",
                                 "give dcfcard check the recorder's configuration (--config "
                                 "FILE) to tell which"});
            }
            if (e.formatFreeMarker && e.anySubFolder() && !e.plainMarker) {
                found.push_back({db,
                                 name + " carries the format-free marker " + kMarkerFormatFree +
                                     " beside a sub folder, which a format-free category never "
                                     "keeps",
                                 "give dcfcard check the recorder's configuration (--config "
                                 "FILE) to tell which"});
            }
            continue;
        }
        bool formatFree = g_sDB[db].formatFree != 0;
        std::string want = modeName(formatFree);
        if (e.plainMarker || e.formatFreeMarker) {
            // Only a foreign marker standing alone is a conflict: a category configured as
            // format-free that carries just the plain marker is reported, while one with both
            // markers has its own and goes on to the tests below.
            bool ownMarker = formatFree ? e.formatFreeMarker : e.plainMarker;
            if (!ownMarker) {
                found.push_back({db,
                                 name + " carries the marker of the " + modeName(!formatFree) +
                                     " mode (" + markerName(!formatFree) +
                                     ") while the recorder's configuration calls it " + want +
                                     ": the recorder's mount refuses the card",
                                 modeRemedy(db, !formatFree)});
                // The tests below would report the same wrong mode again through slot files and
                // sub folders, so this one conflict stands for all of them.
                continue;
            }
        }
        // Reached with the plain marker or with no marker at all. The reverse, a format-free
        // category without slot files, adds no conflict.
        if (!formatFree && e.slotFiles) {
            found.push_back({db,
                             name + " holds slot files while the recorder's configuration calls "
                                    "it plain",
                             modeRemedy(db, true)});
        }
        // The second bound keeps the index inside the arrays for each camera, whatever number the
        // caller passes.
        for (int cam = 0; cam < cameras && cam < DCF_CAM_NUM; ++cam) {
            if (g_sDB[db].subFileEnable[cam] != 0 && !e.subFolder[cam]) {
                // The closing true is given for this conflict alone, the one whose remedy is
                // dcfcard repair.
                found.push_back({db,
                                 subFolder(db, cam) +
                                     " is missing: the recorder's configuration "
                                     "keeps sub files for camera " +
                                     std::string(g_sDB[db].camName[cam]),
                                 "dcfcard repair with the same configuration", true});
            }
            // What remains is a sub folder for a camera whose flag is off. It excludes the case
            // above, so a camera adds at most one of the two, and none where flag and folder
            // agree.
            if (!e.subFolder[cam] || g_sDB[db].subFileEnable[cam] != 0) continue;
            std::string sub = subFolder(db, cam);
            found.push_back(
                {db,
                 sub +
                     " is the sub folder of a camera that the recorder's configuration gives no "
                     "sub files" +
                     (formatFree ? " (" + name + " is format-free)" : std::string()) +
                     ": its sub files are not catalogued",
                 "configure the recorder to keep sub files for camera " +
                     std::string(g_sDB[db].camName[cam]) + " of " + name +
                     ", as the card was formatted; or move " + sub + " off the card"});
        }
    }
    return found;
}

}  // namespace dcfcard
