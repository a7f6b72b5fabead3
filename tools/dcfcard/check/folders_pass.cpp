// The pass over the folders: what lies there that the catalogue does not list.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "card.hpp"
#include "card_names.hpp"
#include "checker.hpp"
#include "findings.hpp"
#include "layout.hpp"
#include "mp4_boxes.hpp"
#include "output.hpp"
#include "units.hpp"

namespace dcfcard::checking {

// The recording of another category's camera whose clip this uncatalogued name also names.
const Clip *Checker::otherNameOf(int db, int cam, const std::string &name) {
    auto key = clipKeyOf(name);
    if (!key) return nullptr;
    auto it = clips_.find(*key);
    if (it == clips_.end()) return nullptr;
    for (const Clip &c : it->second) {
        if (c.cam == cam && c.db != db) return &c;
    }
    return nullptr;
}

void Checker::scanCameraFolder(const CameraList &list) {
    const DCF_DbInfo &entry = g_sDB[list.db];
    std::string relative = cameraFolder(list.db, list.cam);
    std::string folder = cardPath(relative);
    for (const Entry &e : entriesOf(relative)) {
        std::string path = folder + "/" + e.name;
        if (recordPaths_.count(path) != 0 || slotPaths_.count(path) != 0) continue;
        std::string at = relative + "/" + e.name;
        if (const char *what = notAFile(e.type); what && parseName(e.name)) {
            add(Kind::NotAFile, path, at + " has a recording name but is " + what);
        } else if (e.isFolder) {
            add(Kind::Untracked, path, at + " is a folder inside a camera folder");
        } else if (isSetAsideName(e.name)) {
            reportSetAside(path);
        } else if (list.db != DCF_DB_PHOTO && isLeftoverName(e.name)) {
            add(Kind::CutLeftover, path,
                at + " is a short-name leftover of a cut" + sharedClusters(path, list.cam),
                mountRemoves());
        } else if (isSlotName(e.name)) {
            add(Kind::Untracked, path,
                at + (list.formatFree ? " is a slot file missing from the slot list"
                                      : " is a slot file in a category without slots"));
        } else if (const Clip *other = otherNameOf(list.db, list.cam, e.name);
                   other && parseName(e.name)->prefix == entry.prefix) {
            reportTwoNames(path, other->recording->path);
        } else if (auto f = parseName(e.name);
                   f && f->prefix != entry.prefix && categoryOfPrefix(f->prefix) >= 0) {
            add(Kind::WrongFolder, path,
                at + " is a recording of " + g_sDB[categoryOfPrefix(f->prefix)].folderName +
                    " left in " + entry.folderName);
        } else if (f && list.db != DCF_DB_PHOTO && f->extension != kVideoExtension) {
            add(Kind::Untracked, path,
                at + " is not in the catalogue (extension \"" + f->extension +
                    "\", the mount takes only \"" + kVideoExtension + "\")");
        } else {
            add(Kind::Untracked, path, at + " is not in the catalogue");
        }
    }
}

void Checker::scanSubFolder(const CameraList &list) {
    std::string relative = subFolder(list.db, list.cam);
    std::string folder = cardPath(relative);
    for (const Entry &e : entriesOf(relative)) {
        std::string path = folder + "/" + e.name;
        if (subPaths_.count(path) != 0) continue;
        if (isSetAsideName(e.name)) {
            reportSetAside(path);
            continue;
        }
        if (const char *what = notAFile(e.type); what && parseName(e.name)) {
            add(Kind::NotAFile, path,
                relative + "/" + e.name + " has a recording name but is " + what);
            continue;
        }
        add(Kind::OrphanSub, path,
            relative + "/" + e.name + " has no recording in " + cameraFolder(list.db, list.cam));
    }
}

void Checker::scanCategoryFolder(int db) {
    const DCF_DbInfo &entry = g_sDB[db];
    std::set<std::string> known = {markerName(entry.formatFree != 0)};
    for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
        known.insert(entry.camName[cam]);
        known.insert(kSubFolderPrefix + std::string(entry.camName[cam]));
    }
    for (const Entry &e : entriesOf(categoryFolder(db))) {
        if (known.count(e.name) != 0) continue;
        std::string at = categoryFolder(db) + "/" + e.name;
        if (auto f = parseName(e.name); f && categoryOfPrefix(f->prefix) >= 0) {
            add(Kind::WrongFolder, cardPath(at), at + " is a recording outside any camera folder");
        } else {
            add(Kind::Untracked, cardPath(at), at + " is not part of the card layout");
        }
    }
}

// A track belongs to the videos of its category, time and number, of either camera, as the
// mount takes it. One whose video is only in one other category (not Photo) is a move's
// leftover, which the mount renames after it; any other track that follows the GPS path rule
// for a video of a mounted category is the mount's to remove; any other file there is left
// to the user.
void Checker::scanGpsFolder() {
    std::string folder = cardPath(kGpsFolder);
    for (const Entry &e : entriesOf(kGpsFolder)) {
        ++result_.gpsTracks;
        std::string path = folder + "/" + e.name;
        std::optional<std::string> video = videoNameOf(e.name);
        auto key = video ? clipKeyOf(*video) : std::nullopt;
        auto videos = key ? clips_.find(*key) : clips_.end();
        if (videos == clips_.end()) {
            add(Kind::OrphanGps, path,
                std::string(kGpsFolder) + "/" + e.name + " has no video in the catalogue",
                video ? mountRemoves() : kDelete);
            continue;
        }
        int own = categoryOfPrefix(e.name.substr(0, 3));
        std::set<int> categories;
        for (const Clip &c : videos->second) categories.insert(c.db);
        if (categories.count(own) != 0) continue;
        const Clip &moved = videos->second.front();
        std::string track = trackPath(moved.db, moved.cam, moved.recording->path);
        add(Kind::OrphanGps, path,
            std::string(kGpsFolder) + "/" + e.name + " is named for another category " +
                "than its video " + onCardName(moved.recording->path) + " (left by an event move)",
            categories.size() == 1 && typeAt(track) == 0
                ? "a mount renames it to " + onCardName(track)
                : "delete it: its video has its own track " + onCardName(track));
    }
}

// What becomes of a track without its video or a leftover of a cut: the mount removes them
// but from a FAT card.
std::string Checker::mountRemoves() const {
    return fatCard_ ? checkThenDelete() : kMountRemoves;
}

// The name of the video whose track a file of the GPS folder is by the GPS path rule, when
// that is a recording name of a mounted category.
std::optional<std::string> Checker::videoNameOf(const std::string &track) {
    std::string ext = std::string(".") + kTrackExtension;
    if (track.size() <= ext.size() ||
        track.compare(track.size() - ext.size(), ext.size(), ext) != 0) {
        return std::nullopt;
    }
    std::string video = track.substr(0, track.size() - ext.size() + 1) + kVideoExtension;
    for (int db : kCardCategories) {
        if (isRecordingName(db, video)) return video;
    }
    return std::nullopt;
}

// Where the leftover at path, of camera cam, holds the clusters of a catalogued recording (an
// Event name that reached the card as its short name alone, on the clip's chain): what
// deleting it would do. Empty where it holds none or the card cannot show its clusters.
std::string Checker::sharedClusters(const std::string &path, int cam) const {
    int block = firstBlockOf(path);
    if (block == 0) return "";
    for (const auto &[key, clips] : clips_) {
        for (const Clip &c : clips) {
            if (c.cam == cam && firstBlockOf(c.recording->path) == block) {
                return "; it shares the clusters of " + onCardName(c.recording->path) +
                       ": deleting it would free them";
            }
        }
    }
    return "";
}

}  // namespace dcfcard::checking
