// The folder reading of a FAT32 card.
#pragma once

#include "card/direct/card_volume.hpp"
#include "card/direct/fat_folder_index.hpp"
#include "card/direct/folder_reading.hpp"

namespace dcf {

// Indexes one FAT32 folder through read(), then answers found() from that index, checking the
// file's cluster chain against the FAT.
class FatFolderReading final : public IndexedFolderReading<FatFolderIndex> {
  public:
    explicit FatFolderReading(CardVolume &card) : IndexedFolderReading(card) {}

    bool markedDirty() const override { return false; }
    bool read(const char *path) override;
    // Fills found before the chain length is checked, so its fields count only when this returns
    // true.
    bool found(const char *name, FoundEntry &found) override;
};

}  // namespace dcf
