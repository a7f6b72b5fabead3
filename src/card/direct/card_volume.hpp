// The card at the root as its file system lies on its block device: which mount it is, and its
// FAT32 or exFAT volume opened for reading beside the driver.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "card/direct/exfat_volume.hpp"
#include "card/direct/fat_volume.hpp"

namespace dcf {

// True when each of the file system's own options of a vfat (exfat: true) mount, comma-separated
// as the mount table lists them, leaves the driver's status and look-up as the reading models
// them: the masks, owner, group and utime permission (each kind's mode is learned from a status
// call), the character sets (the reading answers only for names of ASCII letters, digits and
// "-_.~", which every character set reads and folds alike), short-name display, showexec, rodir
// and the options that change only writes, times or errors. check=s (names found in their own
// case, which the reading cannot see) and any option not named here turn it off.
bool optionsKeepReading(const char *options, bool exfat);

struct CardVolume {
    bool exfat = false;  // the exFAT volume is the card's; else the FAT32 one
    dev_t device = 0;    // st_dev of the card's files
    uint64_t mountId = 0;
    FatVolume fat;
    ExfatVolume exfatVolume;

    // True when the card at the root is a FAT32 or exFAT file system mounted whole from a block
    // device that can be read, with options whose effect the reading models
    // (optionsKeepReading); its volume is then open. Called once.
    bool open();

    // True when the open file fd lies on the card's own mount (no folder bound over it).
    bool holds(int fd) const;

    // Bytes per cluster of the open volume.
    uint32_t clusterBytes() const {
        return exfat ? exfatVolume.clusterBytes() : fat.clusterBytes();
    }

    // The clusters that a file of size bytes takes.
    uint64_t clustersOf(uint64_t size) const {
        uint64_t cluster = clusterBytes();
        return (size + cluster - 1) / cluster;
    }
};

}  // namespace dcf
