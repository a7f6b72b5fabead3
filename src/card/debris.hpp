// Files that no record owns, and files set aside because their cluster chain disagrees with
// their length: how a file is set aside, and when a mount may reclaim such debris.
#pragma once

#include <cstddef>
#include <span>

#include "DCF.h"
#include "card/direct/cluster_chain.hpp"

namespace dcf {

// The name prefix of a file set aside: a name that begins with a dot and is neither a slot's
// (".FREE") nor a recording's, so that the mount lists it in no pool and no loop, and that check
// names.
inline constexpr char kSetAsidePrefix[] = DCF_SET_ASIDE_PREFIX;
inline constexpr std::size_t kSetAsidePrefixLen = sizeof(kSetAsidePrefix) - 1;

// True for the name of a file set aside.
bool isSetAsideName(const char *name);

// Renames the file at path to its set-aside name in the same folder (the prefix before its
// name), never over an existing file, and writes the new path into out: the rename's result, or
// -1 when the path does not fit. A rename changes directory entries only: the driver walks no
// chain for it, so it is safe on a file that may not be freed or extended.
int setAside(const char *path, std::span<char> out);

// What a mount may remove of the debris it meets. Set-aside files, stray clips and tracks
// without a video are removed where the file system keeps no second name on one file's data
// (mayRemoveCutDebris); on FAT32 and exFAT only once the chain test finds the file's chain sound
// and no other entry of the card layout's folders on it (CardChains::debrisVerdictOf), which the
// file system's check brings about for a file that a cut left unsure.
class DebrisReclaim {
  public:
    // True when the file at path may be removed; removable: what mayRemoveCutDebris said of its
    // folder.
    bool mayReclaim(const char *path, bool removable);

  private:
    CardChains chains_;
};

// Removes from the card's root each file that the file system's check left there holding
// nothing ("FSCK*.REC" of 0 bytes) where DebrisReclaim allows. One that holds data is footage
// without a name, salvaged from clusters that no entry held: it stays for someone to look into.
// Silent; what fails or may not go stays for a later mount.
void reclaimEmptyCheckLeftovers();

}  // namespace dcf
