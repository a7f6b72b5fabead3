// Which mount is at the card's root, from the process's mount table (/proc/self/mountinfo).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace dcf {

// The block device whose vfat file system, as a whole, is what the process sees at the root.
// Its path into out (of outLen bytes); false when the root shows anything else, or when the table
// cannot be read.
bool cardDeviceName(dev_t device, char *out, std::size_t outLen);

}  // namespace dcf
