// GPS track files: one hidden text file per video in the card's GPS folder, named after the
// video, and the one open track stream handed to the application.
#include "gps/track.hpp"

#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "DCF.h"
#include "catalogue/layout.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/name.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

extern "C" {
// The stream of the track file being written; null when none is open.
DCF_API FILE *g_gpsnemafd = nullptr;
}

namespace dcf {
namespace {

constexpr std::size_t kSearchText = 16;  // "folderName/camName" and its terminator
// Track files are never opened through a symbolic link: a link on the card must not make the
// library write a file elsewhere.
constexpr int kTrackOpen = O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kTrackMode = 0666;

// Copies text into out; false (out empty) when it does not fit.
bool copyPath(std::span<char> out, const char *text) {
    std::size_t length = strnlen(text, out.size());
    if (length >= out.size()) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out.data(), text, length + 1);
    return true;
}

// The GPS path rule without its checks: FOLDER/CAM of (db, cam) becomes "GPSdata", "mp4"
// becomes "TXT". False (out empty) when a step does not fit.
bool deriveTrackPath(std::span<char> out, int db, int cam, const char *videoPath) {
    char search[kSearchText];
    if (!copyPath(out, videoPath) ||
        !formatPath(search, "%s/%s", entry(db).folderName, entry(db).camName[cam]) ||
        !replaceAll(out, search, kGpsFolderName) ||
        !replaceAll(out, kVideoExtension, kTrackExtension)) {
        out[0] = '\0';
        return false;
    }
    return true;
}

// True for a file directly in root/GPSdata, the folder itself being no link off the card.
bool inGpsFolder(const char *path) {
    char folder[DCF_PATH_LEN];
    if (!formatPath(folder, "%s/%s/", kRoot, kGpsFolderName)) return false;
    std::size_t length = std::strlen(folder);
    if (std::strncmp(path, folder, length) != 0) return false;
    const char *name = path + length;
    return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0 && (gpsFolderOnCard() || foldersStayOnCard(path));
}

// Sets the FAT hidden attribute of the open track file. Cards that refuse the attribute ioctls
// keep the file visible; an attribute word that cannot be read is not written back.
void hide(int fd) {
    uint32_t attributes = 0;
    if (sys.ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) == 0) {
        attributes |= ATTR_HIDDEN;
        sys.ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes);
    }
}

// Opens the track file afresh (created or truncated to empty) for reading and writing, hidden;
// null when it cannot be opened, also when the path is a symbolic link. One open serves both:
// the attribute ioctls take any descriptor of the file, and the stream starts at the empty
// file's start.
FILE *openHiddenTrack(const char *trackPath) {
    int fd = sys.open(trackPath, kTrackOpen, kTrackMode);
    if (fd < 0) return nullptr;
    // Dying from here on leaves an empty track file, visible until hide() has run; the mount
    // does not read the GPS folder.
    hide(fd);
    FILE *stream = sys.fdopen(fd, "w+");
    if (stream == nullptr) sys.close(fd);
    return stream;
}

// Closes the open track stream: 0 when none was open, else the close's result.
int closeTrackStream() {
    if (g_gpsnemafd == nullptr) return 0;
    int ret = sys.fclose(g_gpsnemafd);
    g_gpsnemafd = nullptr;
    return ret;
}

// Creates the empty, hidden track file of the video and leaves it open in g_gpsnemafd, closing
// any track file still open; g_gpsnemafd stays null when the file cannot be made.
void createTrack(int db, int cam, const char *videoPath) {
    char track[DCF_PATH_LEN];
    bool usable = deriveTrackPath(track, db, cam, videoPath) && inGpsFolder(track) &&
                  std::strcmp(track, videoPath) != 0;
    say("Output #0, txt, to  :%s\n", track);
    closeTrackStream();
    g_gpsnemafd = usable ? openHiddenTrack(track) : nullptr;
    if (g_gpsnemafd == nullptr) say("error: fopen %s failed\n", videoPath);
}

// Removes the video's track file, when there is one.
void deleteTrack(int db, int cam, const char *videoPath) {
    char track[DCF_PATH_LEN];
    if (!gpsTrackPath(track, db, cam, videoPath)) return;
    if (presenceOf(track) != Presence::Present) return;
    int ret = sys.unlink(track);
    say("rm [ %s] ret [%d]\n", track, ret);
}

// Renames the record's track file to the prefix of dstDb: -1 when there is none or the new name
// is taken, else the rename's result.
int changeTrackPrefix(const DCF_FileInfo &info, int srcDb, int dstDb, int cam) {
    char video[DCF_PATH_LEN];
    char oldTrack[DCF_PATH_LEN];
    char newTrack[DCF_PATH_LEN];
    if (!copyPath(video, info.path) || !gpsTrackPath(oldTrack, srcDb, cam, video)) return -1;
    if (presenceOf(oldTrack) != Presence::Present) return -1;
    if (!copyPath(newTrack, oldTrack) ||
        !replaceAll(newTrack, entry(srcDb).prefix, entry(dstDb).prefix) || !inGpsFolder(newTrack)) {
        return -1;
    }
    say("mv  %s to %s\n", oldTrack, newTrack);
    return renameNoReplace(oldTrack, newTrack);
}

// The text path beside a video: "mp4" becomes "TXT". False when it does not fit, leaves the
// card, or names the video itself.
bool besideTextPath(std::span<char> out, const char *videoPath) {
    return copyPath(out, videoPath) && replaceAll(out, kVideoExtension, kTrackExtension) &&
           isCardPath(out.data()) && std::strcmp(out.data(), videoPath) != 0;
}

// Renames the text file beside the old video to the one beside the new video.
int moveBesideText(const char *oldVideo, const char *newVideo) {
    char oldText[DCF_PATH_LEN];
    char newText[DCF_PATH_LEN];
    if (!besideTextPath(oldText, oldVideo) || !besideTextPath(newText, newVideo)) return -1;
    if (presenceOf(oldText) != Presence::Present) return -1;
    say("mv %s to %s\n", oldText, newText);
    return renameNoReplace(oldText, newText);
}

}  // namespace

bool gpsTrackPath(std::span<char> out, int db, int cam, const char *videoPath) {
    return deriveTrackPath(out, db, cam, videoPath) && inGpsFolder(out.data()) &&
           std::strcmp(out.data(), videoPath) != 0;
}

}  // namespace dcf

// Creates the video's track file empty and hidden and leaves it open in g_gpsnemafd (null when
// that fails), closing the track file open before. Nothing happens for a bad id.
extern "C" DCF_API void GpsCreateNemaFileName(int db, int cam, const char *videoPath) noexcept {
    if (!dcf::validPair(db, cam) || videoPath == nullptr) return;
    dcf::createTrack(db, cam, videoPath);
}

// Closes the open track file: 0 when none was open, else the close's result; g_gpsnemafd null.
extern "C" DCF_API int GpsCloseNemaFile(void) noexcept {
    return dcf::closeTrackStream();
}

// Removes the track file of the video of (db, cam), if it has one.
extern "C" DCF_API void GpsDeleteFileByVideoFileName(int db, int cam,
                                                     const char *videoPath) noexcept {
    if (!dcf::validPair(db, cam) || videoPath == nullptr) return;
    dcf::deleteTrack(db, cam, videoPath);
}

// Gives the track file of info (still at its path in srcDb) the prefix of dstDb: -1 when it has
// none or for a bad id, else the rename's result (a rename onto itself succeeds).
extern "C" DCF_API int GpsChangeFileNameByPrefix(const DCF_FileInfo *info, int srcDb, int dstDb,
                                                 int cam) noexcept {
    if (info == nullptr || !dcf::validPair(srcDb, cam) || !dcf::validDb(dstDb)) return -1;
    return dcf::changeTrackPrefix(*info, srcDb, dstDb, cam);
}

// Renames the ".TXT" beside the old video to the one beside the new video: -1 when there is no
// such text file, else the rename's result.
extern "C" DCF_API int GpsMoveLastFilebyVidoeFileName(const char *oldVideoPath,
                                                      const char *newVideoPath) noexcept {
    if (oldVideoPath == nullptr || newVideoPath == nullptr) return -1;
    return dcf::moveBesideText(oldVideoPath, newVideoPath);
}
