// A power cut during a recording can leave its track file on the card without the video (the
// track is created when the recording starts), and one inside an event move can leave the track
// under its old category's name while the video has its new one. The mount reads the GPS folder
// once, before the camera folders; every video that the scan meets marks the tracks of its time
// and number, so that no look-up is made per track. A track is kept whenever a video of its
// category bears its time and number, gets the video's name when that video is in another
// category, and is removed only when no video owns it and its removal cannot free clusters that
// another file still holds (mayRemoveCutDebris). On FAT32 and exFAT a track without a video is
// removed once the chain test finds its chain sound and its clusters its own (DebrisReclaim);
// until then, as after a cut that left it unsure, it stays for the file system's check.
#include "card/orphan_tracks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "DCF.h"
#include "catalogue/layout.hpp"
#include "catalogue/name.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

// The video and track extensions are of one length, so a track name and its video's differ in
// the last characters only.
constexpr std::size_t kExtensionLen = std::char_traits<char>::length(kVideoExtension);
static_assert(std::char_traits<char>::length(kTrackExtension) == kExtensionLen);

// True when every camera of every mounted category was read in full.
bool catalogueComplete(int cams) {
    if (cams < DCF_CAM_NUM || !gpsFolderOnCard()) return false;
    for (int db : kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            if (!cameraListComplete(db, cam)) return false;
        }
    }
    return true;
}

// The video name whose track name is given: the track's ".TXT" back to ".mp4". False when name
// does not end in ".TXT".
bool videoNameOf(std::span<char> out, const char *name) {
    std::size_t length = std::strlen(name);
    std::size_t stem = length - kExtensionLen;
    if (length <= kExtensionLen || length >= out.size() || name[stem - 1] != '.' ||
        std::strcmp(name + stem, kTrackExtension) != 0) {
        return false;
    }
    std::memcpy(out.data(), name, stem);
    std::memcpy(out.data() + stem, kVideoExtension, kExtensionLen + 1);
    return true;
}

// True for the track name of a video that a mounted category would catalogue; fills the
// category and the video's name read.
bool isTrackName(const char *name, int &db, ParsedName &parsed) {
    char video[DCF_PATH_LEN];
    if (!videoNameOf(video, name)) return false;
    for (int candidate : kCardCategories) {
        if (isRecordingName(candidate, video, parsed)) {
            db = candidate;
            return true;
        }
    }
    return false;
}

// Grows a block of elements to hold at least need of them; false, the block unchanged, without
// memory.
template <class T, class Size>
bool reserve(T *&block, Size &capacity, std::size_t need) {
    if (need <= capacity) return true;
    std::size_t grown = capacity == 0 ? 64 : static_cast<std::size_t>(capacity) * 2;
    if (grown < need) grown = need;
    void *fresh = sys.malloc(grown * sizeof(T));
    if (fresh == nullptr) return false;
    if (block != nullptr) std::memcpy(fresh, block, static_cast<std::size_t>(capacity) * sizeof(T));
    sys.free(block);
    block = static_cast<T *>(fresh);
    capacity = static_cast<Size>(grown);
    return true;
}

// True when name in the folder dirFd is the file open in g_gpsnemafd, or when that cannot be told.
bool isOpenTrack(int dirFd, const char *name, const struct stat &open) {
    struct stat st;
    if (sys.fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    return st.st_dev == open.st_dev && st.st_ino == open.st_ino;
}

// The one category of the bits in categories, or -1 for none or several.
int onlyCategory(uint8_t categories) {
    if (categories == 0 || (categories & (categories - 1)) != 0) return -1;
    return __builtin_ctz(categories);
}

}  // namespace

// FIEMAP, which could show two names on one extent, is offered by neither driver (Linux 6.1:
// no fiemap in fs/fat or fs/exfat), and FIBMAP needs CAP_SYS_RAWIO and itself turns the card
// read-only on a start cluster out of range: the file system alone decides. Elsewhere two names
// of one file are links of one inode, and removing one frees nothing that the other holds.
bool mayRemoveCutDebris(int dirFd) {
    struct statfs fs;
    if (sys.fstatfs(dirFd, &fs) != 0) return false;
    using Magic = decltype(fs.f_type);
    return fs.f_type != static_cast<Magic>(MSDOS_SUPER_MAGIC) &&
           fs.f_type != static_cast<Magic>(EXFAT_SUPER_MAGIC);
}

GpsTracks::~GpsTracks() {
    if (folder_ != nullptr) sys.closedir(folder_);
    sys.free(tracks_);
    sys.free(names_);
}

// Takes in one track; false without memory, the track then left out.
bool GpsTracks::addTrack(const char *name, int db, uint64_t key) {
    std::size_t length = std::strlen(name) + 1;
    if (!reserve(tracks_, capacity_, count_ + 1) ||
        !reserve(names_, namesCap_, namesUsed_ + length)) {
        return false;
    }
    int32_t *first = byKey_.add(key);
    if (first == nullptr) return false;
    std::memcpy(names_ + namesUsed_, name, length);
    tracks_[count_] = Track{.nameAt = static_cast<uint32_t>(namesUsed_),
                            .db = static_cast<uint8_t>(db),
                            .videoIn = 0,
                            .nextOfKey = *first};
    *first = static_cast<int32_t>(count_);
    ++count_;
    namesUsed_ += length;
    return true;
}

void GpsTracks::read() {
    char path[DCF_PATH_LEN];
    if (!gpsFolderPath(path)) return;
    // Opened once: every later change is made relative to this folder, so a folder swapped for a
    // link meanwhile cannot lead the mount off the card.
    int fd = sys.open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return;
    folder_ = sys.fdopendir(fd);
    if (folder_ == nullptr) {
        sys.close(fd);
        return;
    }
    while (struct dirent *d = sys.readdir(folder_)) {
        int db = 0;
        ParsedName parsed;
        if (!isTrackName(d->d_name, db, parsed)) continue;
        addTrack(d->d_name, db, videoKey(parsed.index, packTime(parsed)));
    }
}

void GpsTracks::noteVideo(int db, int index, uint32_t timeKey) {
    if (count_ == 0) return;
    for (int32_t t = byKey_.find(videoKey(index, timeKey)); t >= 0; t = tracks_[t].nextOfKey) {
        tracks_[t].videoIn = static_cast<uint8_t>(tracks_[t].videoIn | 1u << db);
    }
}

// Keeps, renames or removes one track, as settle() tells.
void GpsTracks::settleTrack(const Track &track, int dirFd, bool removable, const struct stat *open,
                            DebrisReclaim &reclaim) {
    if ((track.videoIn & 1u << track.db) != 0) return;  // its video is on the card
    const char *name = names_ + track.nameAt;
    if (open != nullptr && isOpenTrack(dirFd, name, *open)) return;
    // A photo of that second is no video that moved: photos keep their own tracks only.
    auto movedTo = static_cast<uint8_t>(track.db == kPhoto ? 0 : track.videoIn & ~(1u << kPhoto));
    if (movedTo != 0) {
        // The video moved category and the track kept the old name: it follows the video. A
        // rename changes directory entries only, so it is safe on a card that a cut left unsure.
        // A cut inside it leaves the track under the old name, the new one, or both (one chain):
        // the next mount finds the new name owned and the old one's rename refused, and keeps
        // both.
        int db = onlyCategory(movedTo);
        char moved[DCF_PATH_LEN];
        if (db >= 0 && formatPath(moved, "%s%s", entry(db).prefix,
                                  name + std::strlen(entry(track.db).prefix))) {
            renameNoReplaceAt(dirFd, name, moved);
        }
        return;
    }
    char folder[DCF_PATH_LEN];
    char path[DCF_PATH_LEN];
    if (!gpsFolderPath(folder) || !joinPath(path, folder, std::strlen(folder), name)) return;
    if (reclaim.mayReclaim(path, removable)) sys.unlinkat(dirFd, name, 0);
}

void GpsTracks::settle(int cams) {
    if (folder_ == nullptr || count_ == 0 || !catalogueComplete(cams)) return;
    int dirFd = dirfd(folder_);
    bool removable = mayRemoveCutDebris(dirFd);
    // The track being written is never touched; when it cannot be told which one it is, none.
    struct stat open;
    bool trackOpen = g_gpsnemafd != nullptr;
    if (trackOpen && sys.fstat(fileno(g_gpsnemafd), &open) != 0) return;
    DebrisReclaim reclaim;
    for (uint32_t t = 0; t < count_; ++t) {
        settleTrack(tracks_[t], dirFd, removable, trackOpen ? &open : nullptr, reclaim);
    }
}

}  // namespace dcf
