// Track files that no recording owns, removed by the mount.
#pragma once

namespace dcf {

// Removes from the GPS folder every track file that the GPS path rule gives for a video of a
// mounted category and whose video the catalogue does not hold; the catalogue of cams cameras
// has just been read. Silent; does nothing unless both cameras were read in full, and never fails.
void removeOrphanTracks(int cams);

}  // namespace dcf
