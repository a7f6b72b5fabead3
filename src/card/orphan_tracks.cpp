// A power cut during a recording can leave its track file on the card without the video (the
// track is created when the recording starts), and a track whose video is gone is of no use and
// fills the GPS folder. The mount removes them, deciding from the catalogue it has just read: a
// track is kept whenever a catalogued recording of its category bears its time and sequence
// number, so no track whose video is on the card is ever removed.
#include "card/orphan_tracks.hpp"

#include <dirent.h>

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "DCF.h"
#include "catalogue/layout.hpp"
#include "catalogue/list.hpp"
#include "catalogue/name.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

// The video and track extensions are of one length, so a track name and its video's differ in
// the last characters only.
constexpr std::size_t kExtensionLen = std::char_traits<char>::length(kVideoExtension);
static_assert(std::char_traits<char>::length(kTrackExtension) == kExtensionLen);

// What a video and its track share: the category, the time and the sequence number.
struct VideoKey {
    int db;
    uint32_t timeKey;
    int index;
    auto operator<=>(const VideoKey &) const = default;
};

// The keys of every catalogued recording of the mounted categories, sorted.
struct OwnerKeys {
    VideoKey *keys = nullptr;
    std::size_t count = 0;
    OwnerKeys() = default;
    OwnerKeys(const OwnerKeys &) = delete;
    OwnerKeys &operator=(const OwnerKeys &) = delete;
    ~OwnerKeys() { sys.free(keys); }
};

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

std::size_t catalogueSize() {
    std::size_t count = 0;
    for (int db : kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            for (const DCF_FileInfo *r = firstOf(fileList(db, cam)); r != nullptr; r = nextOf(r)) {
                ++count;
            }
        }
    }
    return count;
}

// Fills owners from the catalogue; false when memory cannot be had.
bool collectOwners(OwnerKeys &owners) {
    std::size_t count = catalogueSize();
    if (count == 0) return true;
    owners.keys = static_cast<VideoKey *>(sys.malloc(count * sizeof(VideoKey)));
    if (owners.keys == nullptr) return false;
    for (int db : kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            for (const DCF_FileInfo *r = firstOf(fileList(db, cam)); r != nullptr; r = nextOf(r)) {
                owners.keys[owners.count++] = VideoKey{db, r->timeKey, r->index};
            }
        }
    }
    std::sort(owners.keys, owners.keys + owners.count);
    return true;
}

bool owned(const OwnerKeys &owners, const VideoKey &key) {
    return std::binary_search(owners.keys, owners.keys + owners.count, key);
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

// True for the track name of a video that a mounted category would catalogue and whose video
// the catalogue does not hold.
bool isOrphanTrack(const OwnerKeys &owners, const char *name) {
    char video[DCF_PATH_LEN];
    if (!videoNameOf(video, name)) return false;
    bool isTrack = false;
    for (int db : kCardCategories) {
        ParsedName parsed;
        if (!isRecordingName(db, video, parsed)) continue;
        if (owned(owners, VideoKey{db, packTime(parsed), parsed.index})) return false;
        isTrack = true;
    }
    return isTrack;
}

}  // namespace

void removeOrphanTracks(int cams) {
    if (!catalogueComplete(cams)) return;
    char folder[DCF_PATH_LEN];
    if (!gpsFolderPath(folder)) return;
    OwnerKeys owners;
    if (!collectOwners(owners)) return;
    DIR *dir = sys.opendir(folder);
    if (dir == nullptr) return;
    std::size_t folderLen = std::strlen(folder);
    while (struct dirent *d = sys.readdir(dir)) {
        char path[DCF_PATH_LEN];
        if (!isOrphanTrack(owners, d->d_name) || !joinPath(path, folder, folderLen, d->d_name)) {
            continue;
        }
        // A track that cannot be removed stays until a later mount tries again.
        sys.unlink(path);
    }
    sys.closedir(dir);
}

}  // namespace dcf
