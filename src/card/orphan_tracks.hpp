// The tracks of the GPS folder at a mount: read once before the camera folders, owned by the
// videos that the scan meets, and settled once the catalogue stands. Also the rule for what a
// mount may remove from the card at all.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "card/debris.hpp"
#include "card/video_keys.hpp"

namespace dcf {

// True when files that a power cut may have left in the folder open as dirFd can be removed
// without harm to other files. On FAT32 and exFAT a removal frees the file's clusters, and after a
// cut those can be marked free already (the FAT driver then meets a broken chain, logs
// "fat_free_clusters: deleting FAT entry beyond EOF" and turns the card read-only) or be held by
// another name of the same clip (a rename between two folders cut short leaves two entries on one
// chain, and freeing one frees the other's data). The library cannot tell these from a sound file
// without reading the FAT itself, so there nothing is removed; the file system's check sorts them
// out. False too when the folder's file system cannot be told.
bool mayRemoveCutDebris(int dirFd);

// The track files of the GPS folder, by the video each is named after.
class GpsTracks {
  public:
    GpsTracks() = default;
    GpsTracks(const GpsTracks &) = delete;
    GpsTracks &operator=(const GpsTracks &) = delete;
    ~GpsTracks();

    // Opens the GPS folder (no link followed, held open until the tracks are settled) and reads
    // the names that the GPS path rule gives for a video of a mounted category. Silent; a folder
    // that is missing or cannot be read holds no tracks.
    void read();

    // A video of category db with this sequence number and time key is on the card.
    void noteVideo(int db, int index, uint32_t timeKey);

    // Once the catalogue of cams cameras is read, and only when every camera of every mounted
    // category was read in full: a track whose video is in another category gets the name of
    // that video's track (never over an existing file), and a track that no video owns is
    // removed where DebrisReclaim allows. The track open in g_gpsnemafd stays as it is.
    // Silent; whatever fails leaves the track for a later mount.
    void settle(int cams);

  private:
    struct Track {
        uint32_t nameAt;    // offset of its name in names_
        uint8_t db;         // the category its name is a video name of
        uint8_t videoIn;    // the categories that hold a video of its time and number (bits)
        int32_t nextOfKey;  // the next track of the same key, or -1
    };
    bool addTrack(const char *name, int db, uint64_t key);
    void settleTrack(const Track &track, int dirFd, bool removable, const struct stat *open,
                     DebrisReclaim &reclaim);

    DIR *folder_ = nullptr;
    Track *tracks_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
    char *names_ = nullptr;
    std::size_t namesUsed_ = 0;
    std::size_t namesCap_ = 0;
    VideoKeyTable byKey_;  // key -> first track of that key
};

}  // namespace dcf
