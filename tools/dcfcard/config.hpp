// The recorder's configuration as the commands take it: its mode per category, sub files per
// camera, slot sizes and pool shares, from the options of format, check and repair or from a
// configuration file that a recorder's build ships beside its firmware.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "card.hpp"

namespace dcfcard {

// One setting and where it came from: "--sub-files" or "recorder.conf:3: sub-files", the start
// of every complaint about its value.
struct Setting {
    std::string value;
    std::string source;
};

struct Configuration {
    std::optional<Setting> formatFree;  // "Normal,Parking"
    std::optional<Setting> subFiles;    // "Normal:A,Event" (a category alone: both cameras)
    std::optional<Setting> slotSizes;   // "Normal:A:100M,Normal:B:80M"
    std::optional<Setting> shares;      // "Normal:60,Event:20"
    // True when the recorder's configuration was given at all, a file or one option: a command
    // then takes the card's mode from it, not from the card.
    bool given() const { return formatFree || subFiles || slotSizes || shares || fromFile; }
    bool fromFile = false;
};

// Adds the settings of a configuration file: lines "key = value" with the keys format-free,
// sub-files, slot-size and share, blank lines and lines starting with '#' ignored. A setting
// also given as an option keeps the option's value. Throws CardError naming the file and line
// for a file that cannot be read, an unknown key, a key given twice or a line without '='.
void readConfigFile(const std::string &path, Configuration &config);

// Sets the configuration fields of g_sDB for `cameras` cameras from the defaults and the given
// settings, as a recorder sets them before DCF_Format and DCF_Mount. Throws CardError naming the
// setting for a value the library cannot work with.
void configureTable(const Configuration &config, int cameras);

// What a category folder shows of the mode it was formatted with.
struct ModeEvidence {
    bool folder = false;               // the category folder is there
    bool plainMarker = false;          // its marker of the plain mode
    bool formatFreeMarker = false;     // its marker of the format-free mode
    bool slotFiles = false;            // a slot file in a camera folder: format-free
    bool subFolder[DCF_CAM_NUM] = {};  // a ".s_" folder: plain (a format-free camera keeps none)
    bool anySubFolder() const { return subFolder[0] || subFolder[1]; }
    // The mode the card proves, where it proves one: its marker, else its slot files or sub
    // folders, when they do not contradict each other.
    std::optional<bool> provenFormatFree() const;
};
ModeEvidence modeEvidence(int db, int cameras);

// A category whose card contradicts itself or the configuration, in one line that starts with
// the category folder, and what to do about it.
struct LayoutConflict {
    int db;
    std::string text;
    std::string remedy;
    bool mendable = false;  // the repair with the configuration mends it
};

// Where the card contradicts the configuration in g_sDB (a category marked for the other mode,
// slot files in a plain category, a sub folder in a format-free one or of a camera that keeps no
// sub files), or, with `configured` false, where a marker contradicts the card's own evidence
// (slot files beside the plain marker, a sub folder beside the format-free one). Empty when the
// card fits.
std::vector<LayoutConflict> layoutConflicts(int cameras, bool configured);

}  // namespace dcfcard
