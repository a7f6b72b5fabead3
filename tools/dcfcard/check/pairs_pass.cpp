// The pass over the pairs: each clip's partner, protection and names.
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

// One clip under two names of one camera: on FAT a move between folders that a cut
// interrupts leaves both directory entries pointing at the same clusters.
void Checker::reportTwoNames(const std::string &path, const std::string &otherPath) {
    bool inEvent = folderOf(path) == cardPath(cameraFolder(DCF_DB_EVENT, 0)) ||
                   folderOf(path) == cardPath(cameraFolder(DCF_DB_EVENT, 1));
    const std::string &left = inEvent ? otherPath : path;   // the name the move left behind
    const std::string &moved = inEvent ? path : otherPath;  // the name it gave
    std::string text = onCardName(left) + " and " + onCardName(moved) +
                       " are one clip under two names (an event move cut short)";
    int a = firstBlockOf(left), b = firstBlockOf(moved);
    if (a != 0 && a == b) {
        text += "; they share their clusters: deleting " + onCardName(left) +
                " would free the clusters of " + onCardName(moved);
    } else if (a != 0 && b != 0) {
        text += "; each holds clusters of its own";
    } else {
        text +=
            "; where a cut left them on FAT32 or exFAT the two names share their "
            "clusters: deleting " +
            onCardName(left) + " would free the clusters of " + onCardName(moved);
    }
    // The mount after the file system's check keeps an Event name's clip, protected, and
    // drops the name the move left behind: deleting the Event name, even once the check
    // has emptied it, would give the event's footage back to loop recording.
    bool toEvent = folderOf(moved) == cardPath(cameraFolder(DCF_DB_EVENT, 0)) ||
                   folderOf(moved) == cardPath(cameraFolder(DCF_DB_EVENT, 1));
    add(Kind::TwoNames, left, text,
        toEvent ? std::string(kFileSystemCheck) + ", then mount: the mount keeps the clip under " +
                      onCardName(moved) + ", protected; delete neither name"
                : "");
}

// The clips of one second, across cameras and categories: each wants its partner from the
// other camera in its own category, under the same protection.
void Checker::checkPairs() {
    for (const auto &[key, clips] : clips_) {
        for (const Clip &c : clips) {
            bool partnered = false;
            for (const Clip &o : clips) {
                // An Event recording and another of its key that the mount both listed are
                // two clips by the card's evidence (their inodes or first clusters differ).
                if (o.cam == c.cam && o.db != c.db && c.db < o.db && c.db != DCF_DB_EVENT &&
                    o.db != DCF_DB_EVENT) {
                    reportTwoNames(c.recording->path, o.recording->path);
                }
                if (o.cam == c.cam || o.db != c.db) continue;
                partnered = true;
                if (c.cam == 0 && c.recording->isProtected() != o.recording->isProtected()) {
                    const Clip &kept = c.recording->isProtected() ? c : o;
                    const Clip &open = c.recording->isProtected() ? o : c;
                    add(Kind::Protection, open.recording->path,
                        onCardName(kept.recording->path) + " is protected, " +
                            onCardName(open.recording->path) + " of the same second is not",
                        "protect " + onCardName(open.recording->path) + " too, or release " +
                            onCardName(kept.recording->path));
                }
            }
            bool underTwoNames = std::any_of(clips.begin(), clips.end(), [&](const Clip &o) {
                return o.cam == c.cam && o.db != c.db;
            });
            if (!partnered && !underTwoNames && cameras_ == DCF_CAM_NUM) reportLonely(c, clips);
        }
    }
}

// A clip without its partner: the partner lies in another category (a split pair, said
// once), or it is gone.
void Checker::reportLonely(const Clip &c, const std::vector<Clip> &clips) {
    for (const Clip &o : clips) {
        if (o.cam == c.cam || o.db == c.db) continue;
        bool otherAlone = std::none_of(clips.begin(), clips.end(), [&](const Clip &x) {
            return x.db == o.db && x.cam == c.cam;
        });
        if (!otherAlone) continue;
        if (c.db > o.db) return;  // said with the other clip
        // An event move goes into Event; between other categories either way mends it.
        bool towardsOther = o.db == DCF_DB_EVENT || c.db != DCF_DB_EVENT;
        const Clip &behind = towardsOther ? c : o;
        const Clip &ahead = towardsOther ? o : c;
        std::string name(baseName(behind.recording->path));
        std::string target =
            cameraFolder(ahead.db, behind.cam) + "/" + g_sDB[ahead.db].prefix + name.substr(3);
        add(Kind::SplitPair, behind.recording->path,
            onCardName(behind.recording->path) + " and " + onCardName(ahead.recording->path) +
                " are one pair split between " + g_sDB[behind.db].folderName + " and " +
                g_sDB[ahead.db].folderName + " (an event move cut short)",
            "finish the move: rename " + onCardName(behind.recording->path) + " to " + target +
                ", with its sub file and GPS track");
        return;
    }
    int other = 1 - c.cam;
    add(Kind::Unpaired, c.recording->path,
        onCardName(c.recording->path) + " has no partner in " + listName(c.db, other));
}

}  // namespace dcfcard::checking
