// The entry of one file of an exFAT card, read from the card's device: what the card keeps of it,
// whatever the driver's inode in memory says.
#pragma once

#include <cstdint>

namespace dcf {

// The attributes of the entry set of the file at path (open as fd) as the card's device holds
// it now; false when the card at the root is no exFAT card that can be read so, the file lies
// on another mount, or no entry set answers to its name for sure.
bool exfatAttributesOnCard(const char *path, int fd, uint16_t &attributes);

}  // namespace dcf
