// The card layout below DCF_ROOT and the one bounded path builder. Every builder writes into the
// caller's buffer and returns false when the path does not fit it (the buffer then holds a
// truncated, unusable string); callers treat that like a missing record or a failed call.
#pragma once

#include <cstddef>
#include <ctime>
#include <span>

#include "DCF.h"

namespace dcf {

inline constexpr const char *kRoot = DCF_ROOT;
inline constexpr const char *kRootSlash = DCF_ROOT "/";
inline constexpr std::size_t kRootSlashLen = sizeof(DCF_ROOT "/") - 1;
inline constexpr const char *kGpsFolderName = "GPSdata";
// The extension of a video recording, and the one its GPS track takes in its place.
inline constexpr const char *kVideoExtension = "mp4";
inline constexpr const char *kTrackExtension = "TXT";
inline constexpr char kSlotPrefix[] = ".FREE";
inline constexpr std::size_t kSlotPrefixLen = sizeof(kSlotPrefix) - 1;
inline constexpr const char *kMarkerFormat = ".kaldo.format";
inline constexpr const char *kMarkerFormatFree = ".kaldo.formatfree";

// snprintf into out; false when the result does not fit (or the format fails).
bool formatPath(std::span<char> out, const char *format, ...) __attribute__((format(printf, 2, 3)));

// root/FOLDER
bool categoryFolderPath(std::span<char> out, int db);
// root/FOLDER/<the marker of the category's mode>
bool markerPath(std::span<char> out, int db);
// root/FOLDER/CAM
bool cameraFolderPath(std::span<char> out, int db, int cam);
// root/FOLDER/.s_CAM
bool subFolderPath(std::span<char> out, int db, int cam);
// root/FOLDER/CAM/name
bool recordingPath(std::span<char> out, int db, int cam, const char *name);
// root/FOLDER/.s_CAM/name
bool subFilePath(std::span<char> out, int db, int cam, const char *name);
// root/FOLDER/CAM/.FREEn
bool slotPath(std::span<char> out, int db, int cam, int n);
// root/GPSdata
bool gpsFolderPath(std::span<char> out);
// root/FOLDER/CAM/PPPyyyymmdd-hhmmss-seq.ext for the local time tm
bool newRecordingPath(std::span<char> out, int db, int cam, const std::tm &tm, int seq,
                      const char *ext);

// folder + "/" + name into out, the same path the builders above give for a name in that
// folder; for the many names of one folder, whose path is formed once. False when it does not fit.
bool joinPath(std::span<char> out, const char *folder, std::size_t folderLen, const char *name);

// True for a path that lies below root/, has no ".." component and fits a record's buffer.
bool isCardPath(const char *path);

// True when no folder on the way from the root to the last component of path is a symbolic
// link, so that writing at path cannot leave the card. A folder that does not exist is no link;
// a folder whose status cannot be read counts as one.
bool foldersStayOnCard(const char *path);

}  // namespace dcf
