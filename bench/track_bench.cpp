// Scenario 7: a video's GPS track made and closed (GpsCreateNemaFileName + GpsCloseNemaFile)
// beside n tracks already in GPSdata.
//
// The floor is what any recorder does for a fresh track: one open that creates or empties it
// (no link followed), its stream, and the close. Beside it, the floor with what the card needs
// on top: the attribute ioctls that hide the track on FAT (on tmpfs the first is refused, on
// FAT32 a second one sets the attribute). What the call adds beyond that is the track path
// derived from the video's and its "Output #0" line.
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "DCF.h"
#include "card.hpp"
#include "scenarios.hpp"

namespace bench {
namespace {

// The video of sequence number seq and its track, under root.
std::string videoPath(const char *root, long seq) {
    return std::string(root) + "/Normal/A/" + recordingName(DCF_DB_NORMAL, seq);
}
std::string trackPath(const char *root, long seq) {
    std::string name = recordingName(DCF_DB_NORMAL, seq);
    return std::string(root) + "/GPSdata/" + name.substr(0, name.size() - 3) + "TXT";
}

// A fresh track and its stream closed again; with hide, also the attribute's read that hides it
// on FAT (refused on tmpfs).
int floorCreateAndClose(const std::string &track, bool hide) {
    int fd = open(track.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    uint32_t attributes = 0;
    if (hide && ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attributes) == 0) {
        attributes |= ATTR_HIDDEN;
        ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attributes);
    }
    FILE *stream = fdopen(fd, "w+");
    if (stream == nullptr) {
        close(fd);
        return -1;
    }
    return fclose(stream);
}

}  // namespace

void trackScenarios(const Options &options, Report &report) {
    configureCategories(false, false);
    for (long n : options.mountSizes) {
        progress("GPS track: create + close beside %ld tracks", n);
        for (const char *root : {kCardRoot, kFloorRoot}) {
            freshCard(root, 64 * kMiB);
            buildCard(root, CardContent{});
        }
        // Mounted, as in a recorder: the card's GPS folder is then known to lie on the card. The
        // tracks come after the mount, which would remove them for want of their videos.
        if (DCF_Mount(DCF_CAM_NUM) != 0) fail("track: mount failed");
        for (const char *root : {kCardRoot, kFloorRoot}) {
            for (long seq = 0; seq < n; ++seq) {
                if (!makeFile(trackPath(root, seq).c_str())) fail("track: cannot make tracks");
            }
        }
        const long calls = options.quick ? 5000 : 10000;
        std::vector<std::string> videos, tracks;
        for (long i = 0; i < calls; ++i) {
            videos.push_back(videoPath(kCardRoot, n + i % 64));
            tracks.push_back(trackPath(kFloorRoot, n + i % 64));
        }
        long failures = 0;
        Run lib = [&] {
            double t0 = now();
            for (const std::string &video : videos) {
                GpsCreateNemaFileName(DCF_DB_NORMAL, 0, video.c_str());
                failures += g_gpsnemafd == nullptr;
                failures += GpsCloseNemaFile() != 0;
            }
            return now() - t0;
        };
        auto floorSide = [&](bool hide) {
            double t0 = now();
            for (const std::string &track : tracks)
                failures += floorCreateAndClose(track, hide) != 0;
            return now() - t0;
        };
        Run floor = [&] { return floorSide(false); };
        Run hidden = [&] { return floorSide(true); };
        Timing t = compare(options.quick ? 5 : 9, lib, floor, &hidden);
        DCF_UnMount();
        if (failures != 0) fail("track: %ld failed calls", failures);
        report.add({Kind::Track, "GPS track create + close", "beside n tracks", n,
                    static_cast<double>(calls), "call", t});
    }
    restoreTable();
}

}  // namespace bench
