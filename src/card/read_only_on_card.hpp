// What an exFAT card itself keeps of a file's protection, whatever the driver's inode says.
#pragma once

namespace dcf {

// Whether the entry of the file at path (open as fd) carries the read-only attribute, as the
// card's device holds it now; false when the card at the root is no exFAT card that can be read
// so, the file lies on another mount, or no entry set answers to its name for sure.
bool exfatReadOnlyOnCard(const char *path, int fd, bool &readOnly);

}  // namespace dcf
