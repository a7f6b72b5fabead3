// The card layout as the tool reads and names it. Folder names, prefixes and camera names come
// from the library's table g_sDB; the names below are the ones the public header does not carry,
// kept here once for the whole tool.
#pragma once

#include <fnmatch.h>

#include <string>
#include <string_view>

#include "DCF.h"

namespace dcfcard {

inline constexpr const char *kMarkerFormat = ".kaldo.format";
inline constexpr const char *kMarkerFormatFree = ".kaldo.formatfree";
inline constexpr const char *kSlotPrefix = ".FREE";
inline constexpr const char *kSubFolderPrefix = ".s_";
inline constexpr const char *kGpsFolder = "GPSdata";
inline constexpr const char *kVideoExtension = "mp4";
inline constexpr const char *kTrackExtension = "TXT";

// The categories that are formatted and mounted, in the order the library visits them.
inline constexpr int kCardCategories[] = {DCF_DB_NORMAL, DCF_DB_EVENT, DCF_DB_PHOTO,
                                          DCF_DB_PARKING};

// Paths relative to the card root: "Normal", "Normal/A", "Normal/.s_A", "Normal/.kaldo.format".
inline std::string categoryFolder(int db) {
    return g_sDB[db].folderName;
}
inline std::string cameraFolder(int db, int cam) {
    return categoryFolder(db) + "/" + g_sDB[db].camName[cam];
}
inline std::string subFolder(int db, int cam) {
    return categoryFolder(db) + "/" + kSubFolderPrefix + g_sDB[db].camName[cam];
}
inline const char *markerName(bool formatFree) {
    return formatFree ? kMarkerFormatFree : kMarkerFormat;
}

// A slot file as the mount takes it: any name that starts with the slot prefix.
inline bool isSlotName(std::string_view name) {
    return name.substr(0, std::string_view(kSlotPrefix).size()) == kSlotPrefix;
}

// A leftover of a cut as the mount removes it from the camera folders of every mounted category
// but Photo: a name matching "*~*.MP4" as the shell matches it (a leading "." matches no "*").
inline constexpr const char *kLeftoverPattern = "*~*.MP4";
inline bool isLeftoverName(const std::string &name) {
    return fnmatch(kLeftoverPattern, name.c_str(), FNM_PERIOD) == 0;
}

// A file that the library set aside for its cluster chain.
inline bool isSetAsideName(std::string_view name) {
    return name.substr(0, std::string_view(DCF_SET_ASIDE_PREFIX).size()) == DCF_SET_ASIDE_PREFIX;
}

// Full path of a path below the card root.
inline std::string cardPath(const std::string &relative) {
    return relative.empty() ? std::string(DCF_ROOT) : std::string(DCF_ROOT) + "/" + relative;
}

}  // namespace dcfcard
