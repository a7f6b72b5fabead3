// The check of a card's catalogue against its folders, one pass per area: the
// catalogue's lists (catalogue_pass.cpp), the folders (folders_pass.cpp), the card root
// (card_root_pass.cpp), the pairs (pairs_pass.cpp), the room and the pools (room_pass.cpp).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "card.hpp"
#include "card_names.hpp"
#include "catalogue.hpp"
#include "check.hpp"

namespace dcfcard::checking {

// The entries at the card root that are no part of the layout, and a missing GPS folder.
void checkCardRoot(CheckResult &result, long videos = -1);

// A card that was never formatted: no category folder and no GPS folder.
bool isBlankCard();

// One check of the catalogue held for `cameras` cameras; run() once.
class Checker {
  public:
    explicit Checker(int cameras) : cameras_(cameras), lists_(snapshot(cameras)) {}

    // The passes in their order, then the findings and notes.
    CheckResult run();

  private:
    // What the passes share (checker.cpp).
    void add(Kind kind, const std::string &path, std::string text, std::string remedy = {});
    void note(Kind kind, const std::string &path, std::string text);
    std::vector<Entry> entriesOf(const std::string &relative);
    const Listing &listingOf(const std::string &folder);
    mode_t typeAt(const std::string &path);

    // The catalogue's lists (catalogue_pass.cpp).
    bool checkChain(const std::string &path, const std::string &what);
    void reportSetAside(const std::string &path);
    void checkIsAFile(const std::string &path, const char *listed);
    void checkCounters(const CameraList &list);
    void checkRecordings(const CameraList &list);
    void checkSlots(const CameraList &list);
    void checkSlotSpace(const CameraList &list);

    // The folders (folders_pass.cpp).
    const Clip *otherNameOf(int db, int cam, const std::string &name);
    void scanCameraFolder(const CameraList &list);
    void scanSubFolder(const CameraList &list);
    void scanCategoryFolder(int db);
    void scanGpsFolder();
    std::string mountRemoves() const;
    static std::optional<std::string> videoNameOf(const std::string &track);
    std::string sharedClusters(const std::string &path, int cam) const;

    // The pairs (pairs_pass.cpp).
    void reportTwoNames(const std::string &path, const std::string &otherPath);
    void checkPairs();
    void reportLonely(const Clip &c, const std::vector<Clip> &clips);

    // The room and the pools (room_pass.cpp).
    void checkRoom();
    void checkSlotPools();
    void notePoolBelowTheFormats(int db, std::size_t pairs, uint64_t pairSize);
    void noteCamerasLeftOut();

    int cameras_;
    std::vector<CameraList> lists_;
    CheckResult result_;
    const std::string fileSystem_ = cardFileSystem();
    // FAT32 and exFAT keep no slot file's reservation across a remount, and a mount removes no
    // file from them.
    const bool fatCard_ = fileSystem_ == "vfat" || fileSystem_ == "exfat";
    long videos_ = 0;  // catalogued recordings that have a GPS track
    std::set<std::string> recordPaths_, subPaths_, slotPaths_;
    std::map<std::string, Listing> listings_;  // by folder path
    std::map<ClipKey, std::vector<Clip>> clips_;
};

}  // namespace dcfcard::checking
