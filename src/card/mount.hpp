// Release of the catalogue, shared by the unmount and a failed mount.
#pragma once

namespace dcf {

// Frees the slot records (format-free categories) and file records of one (category, camera)
// and sets its four counters to 0.
void releasePair(int db, int cam);

// releasePair for categories 0..4, cameras 0 then 1.
void releaseCatalogue();

}  // namespace dcf
