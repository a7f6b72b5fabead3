// The one way every program of the project that works on a card without owning one gets there:
// a private mount namespace in which a fresh tmpfs hides the machine's /mnt, so that a card made
// at /mnt/mmc afterwards can never be the machine's own.
#pragma once

#include <string>

namespace dcfsandbox {

struct Outcome {
    bool ok;
    std::string step;  // what failed, e.g. "unshare"; empty on success
    int error;         // errno of the failing step, 0 when it has none
};

// Enters a private mount namespace (through a user namespace with the caller mapped to root when
// not root), checks that the namespace really changed, makes / private and mounts a tmpfs of
// mntSize ("1m", "4m") with flags over /mnt. Nothing is left half-done on the machine: every
// change after unshare happens inside the new namespace.
Outcome enterPrivateMnt(const char *tag, const char *mntSize, unsigned long flags = 0);

}  // namespace dcfsandbox
