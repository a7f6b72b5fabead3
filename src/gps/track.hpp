// The GPS path rule, shared by the track functions.
#pragma once

#include <span>

namespace dcf {

// The track path of a video: folderName/camName of (db, cam) replaced by "GPSdata", then "mp4"
// by "TXT". False when it does not fit out or does not name a file in the GPS folder other than
// the video itself.
bool gpsTrackPath(std::span<char> out, int db, int cam, const char *videoPath);

}  // namespace dcf
