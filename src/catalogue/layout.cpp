/*
 * Builds and checks paths below the card's root. The builders look up folder and camera names in
 * g_sDB by index, unchecked, and pass them to formatPath, whose length test decides their result.
 * isCardPath judges a path by its text alone; foldersStayOnCard starts from that test and then
 * asks the file system about the folders.
 */
#include "catalogue/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "DCF.h"
#include "platform/sys.hpp"

namespace dcf {

bool formatPath(std::span<char> out, const char *format, ...) {
    if (out.empty()) return false;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(out.data(), out.size(), format, args);
    va_end(args);
    // vsnprintf returns the length of the full text without its terminator, so a 64-byte buffer
    // takes 63 characters and a result of 64 counts as cut.
    return n >= 0 && static_cast<std::size_t>(n) < out.size();
}

bool categoryFolderPath(std::span<char> out, int db) {
    return formatPath(out, "%s/%s", kRoot, g_sDB[db].folderName);
}

bool markerPath(std::span<char> out, int db) {
    return markerPath(out, db, g_sDB[db].formatFree != 0);
}

bool markerPath(std::span<char> out, int db, bool formatFree) {
    const char *marker = formatFree ? kMarkerFormatFree : kMarkerFormat;
    return formatPath(out, "%s/%s/%s", kRoot, g_sDB[db].folderName, marker);
}

bool cameraFolderPath(std::span<char> out, int db, int cam) {
    return formatPath(out, "%s/%s/%s", kRoot, g_sDB[db].folderName, g_sDB[db].camName[cam]);
}

bool subFolderPath(std::span<char> out, int db, int cam) {
    return formatPath(out, "%s/%s/.s_%s", kRoot, g_sDB[db].folderName, g_sDB[db].camName[cam]);
}

bool recordingPath(std::span<char> out, int db, int cam, const char *name) {
    return formatPath(out, "%s/%s/%s/%s", kRoot, g_sDB[db].folderName, g_sDB[db].camName[cam],
                      name);
}

bool subFilePath(std::span<char> out, int db, int cam, const char *name) {
    return formatPath(out, "%s/%s/.s_%s/%s", kRoot, g_sDB[db].folderName, g_sDB[db].camName[cam],
                      name);
}

bool slotPath(std::span<char> out, int db, int cam, int n) {
    return formatPath(out, "%s/%s/%s/%s%d", kRoot, g_sDB[db].folderName, g_sDB[db].camName[cam],
                      kSlotPrefix, n);
}

bool gpsFolderPath(std::span<char> out) {
    return formatPath(out, "%s/%s", kRoot, kGpsFolderName);
}

bool newRecordingPath(std::span<char> out, int db, int cam, const std::tm &tm, int seq,
                      const char *ext) {
    const DCF_DbInfo &e = g_sDB[db];
    // struct tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 is written as
    // 202401.
    return formatPath(out, "%s/%s/%s/%3s%4d%02d%02d-%02d%02d%02d-%d.%s", kRoot, e.folderName,
                      e.camName[cam], e.prefix, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, seq, ext);
}

bool joinPath(std::span<char> out, const char *folder, std::size_t folderLen, const char *name) {
    std::size_t nameLen = std::strlen(name);
    // The 1 is the slash, and >= keeps a byte for the terminator: 10 + 1 + 5 characters need 17
    // bytes. A refusal comes before the first write, so out keeps its old contents.
    if (folderLen + 1 + nameLen >= out.size()) return false;
    std::memcpy(out.data(), folder, folderLen);
    out[folderLen] = '/';
    std::memcpy(out.data() + folderLen + 1, name, nameLen + 1);
    return true;
}

bool isCardPath(const char *path) {
    if (path == nullptr || std::strncmp(path, kRootSlash, kRootSlashLen) != 0) return false;
    if (std::strlen(path) >= DCF_PATH_LEN) return false;
    for (const char *p = path; (p = std::strstr(p, "..")) != nullptr; p += 2) {
        bool startsComponent = p[-1] == '/';
        bool endsComponent = p[2] == '/' || p[2] == '\0';
        // Only a whole component counts, so "a..b" passes while "/../" or a closing "/.." is
        // refused.
        if (startsComponent && endsComponent) return false;
    }
    return true;
}

}  // namespace dcf

namespace dcf {

bool foldersStayOnCard(const char *path) {
    char folder[DCF_PATH_LEN];
    if (!isCardPath(path) || !formatPath(folder, "%s", path)) return false;
    // Cutting the copy at one slash after another tests the folders from the top down and leaves
    // out the last component.
    for (char *slash = std::strchr(folder + kRootSlashLen, '/'); slash != nullptr;
         slash = std::strchr(slash + 1, '/')) {
        *slash = '\0';
        struct stat st;
        // Without the no-follow flag the status would be that of the link's target, and S_ISLNK
        // could not see the link.
        int ret = sys.fstatat(AT_FDCWD, folder, &st, AT_SYMLINK_NOFOLLOW);
        *slash = '/';
        // Below a missing folder there is nothing left to test, so the walk ends with true.
        if (ret != 0) return errno == ENOENT;
        if (S_ISLNK(st.st_mode)) return false;
    }
    return true;
}

}  // namespace dcf
