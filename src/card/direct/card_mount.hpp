// Which mount is at the card's root, from the process's mount table (/proc/self/mountinfo).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace dcf {

// The mount that the process sees at the root.
struct CardMount {
    uint64_t id;        // the mount's id, as statx gives it for every file on the mount
    char device[256];   // the path of its block device
    char options[512];  // the file system's own options, as the table lists them ("rw,...")
    bool exfat;         // an exFAT file system; else FAT32 (vfat)
};

// The mount visible at the root (the last line of the table for it), when it holds a vfat or
// exfat file system of device as a whole: its root is the file system's root, not a folder bound
// there. False when the root shows anything else, or when the table cannot be read.
bool findCardMount(dev_t device, CardMount &mount);

// The id of the mount that the open file fd lies on; false when the kernel does not tell.
bool mountIdOf(int fd, uint64_t &id);

}  // namespace dcf
