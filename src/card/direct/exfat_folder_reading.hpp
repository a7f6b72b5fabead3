// The folder reading of an exFAT card.
#pragma once

#include "card/direct/card_volume.hpp"
#include "card/direct/exfat_cluster_owners.hpp"
#include "card/direct/exfat_folder_index.hpp"
#include "card/direct/folder_reading.hpp"

namespace dcf {

class ExfatFolderReading final : public IndexedFolderReading<ExfatFolderIndex> {
  public:
    explicit ExfatFolderReading(CardVolume &card) : IndexedFolderReading(card) {}

    bool markedDirty() const override { return card_.exfatVolume.markedDirty(); }
    bool read(const char *path) override;
    bool found(const char *name, FoundEntry &found) override;

  private:
    bool ownedByAnother(uint32_t cluster);
    bool grown(const ExfatEntry &entry, uint64_t clusters);

    // Per mount: the clusters of the card whose owner is known.
    enum class Owners { Unread, Read, Unknown };
    Owners owners_ = Owners::Unread;
    ExfatClusterOwners knownOwners_;
};

}  // namespace dcf
