// The repair of a card whose layout the mount refuses. It puts back the pieces of the layout that
// the configuration asks for and the card lost, on a card that holds no recordings the slot
// files of the pools too, and takes out of the camera folders the links under a recording's name
// that point nowhere; it never deletes, renames or truncates anything else. It first walks the
// whole card only looking, and changes nothing when that walk finds what the repair cannot mend;
// only then does it walk again, making the changes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "DCF.h"
#include "card/format.hpp"
#include "catalogue/layout.hpp"
#include "catalogue/messages.hpp"
#include "catalogue/name.hpp"
#include "catalogue/table.hpp"
#include "platform/sys.hpp"

namespace dcf {
namespace {

// The walk over the card: the survey (apply false) only looks and reports what stands in the
// way; the mend (apply true) makes the changes and stops at the first that fails.
struct Walk {
    bool apply = false;
    bool refused = false;  // the survey found what the repair cannot mend
    bool failed = false;   // the mend could not make a change
    bool changed = false;  // the mend changed the card
    int error = 0;         // errno for the first refusal or failed change
    // The card holds no recordings: the mend completes the slot pools of a card of this size.
    bool fillPools = false;
    int64_t totalSize = 0;
};

// What stands at a name of the layout, links not followed.
enum class Entry { Missing, Folder, Other, Unknown };

Entry entryAt(const char *path) {
    struct stat st;
    if (sys.fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Entry::Missing : Entry::Unknown;
    }
    return S_ISDIR(st.st_mode) ? Entry::Folder : Entry::Other;
}

// The survey's line for what the repair cannot mend, error its kind; the mend never meets it
// again.
void refuse(Walk &walk, const char *path, const char *why, int error) {
    if (walk.apply) return;
    walk.refused = true;
    if (walk.error == 0) walk.error = error;
    say("Can't Repair [%s]: %s\n", path, why);
}

// An entry whose status the card cannot give (errno says why): only the file system's own
// check can mend it.
void refuseUnreadable(Walk &walk, const char *path) {
    char why[128];
    std::snprintf(why, sizeof why, "%s, the file system needs its check", std::strerror(errno));
    refuse(walk, path, why, EUCLEAN);
}

// A path of the layout that does not fit its buffer: nothing on the card can be made there.
void refuseTooLong(Walk &walk, const char *path) {
    refuse(walk, path, "path too long", ENAMETOOLONG);
}

// Counts one change of the mend, after its line; a failed one (error its errno) ends the mend.
void changeMade(Walk &walk, int ret, int error) {
    walk.changed = true;
    if (ret == 0) return;
    walk.failed = true;
    if (walk.error == 0) walk.error = error;
}

// The folder at path, made where it is missing ("mkdir [...] ret [...]"). A link or a file in
// its place, or an entry the card cannot read, is refused. True when the folder is there, to
// look inside.
bool ensureFolder(Walk &walk, bool fits, const char *path) {
    if (!fits) {
        refuseTooLong(walk, path);
        return false;
    }
    switch (entryAt(path)) {
        case Entry::Folder:
            return true;
        case Entry::Other:
            refuse(walk, path, "not a folder", ENOTDIR);
            return false;
        case Entry::Unknown:
            refuseUnreadable(walk, path);
            return false;
        case Entry::Missing:
            break;
    }
    if (!walk.apply) return false;
    int ret = sys.mkdir(path, 0700);
    int error = errno;
    say("mkdir [%s] ret [%d]\n", path, ret);
    changeMade(walk, ret, error);
    return ret == 0;
}

// True when a camera folder of category db that exists holds a slot file; its path then in out.
// A folder that cannot be read holds none as far as this test goes: the camera's own walk
// refuses it.
bool holdsSlotFile(int db, int cams, std::span<char> out) {
    for (int cam = 0; cam < cams; ++cam) {
        char folder[DCF_PATH_LEN];
        if (!cameraFolderPath(folder, db, cam)) continue;
        DIR *dir = sys.opendir(folder);
        if (dir == nullptr) continue;
        bool found = false;
        while (struct dirent *d = sys.readdir(dir)) {
            if (std::strncmp(d->d_name, kSlotPrefix, kSlotPrefixLen) != 0) continue;
            found = joinPath(out, folder, std::strlen(folder), d->d_name);
            if (found) break;
        }
        sys.closedir(dir);
        if (found) return true;
    }
    return false;
}

// True when category db holds the sub folder of a camera that the configuration gives no sub
// files; its path then in out.
bool holdsSubFolder(int db, std::span<char> out) {
    for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
        if (entry(db).subFileEnable[cam] != 0 || !subFolderPath(out, db, cam)) continue;
        if (entryAt(out.data()) != Entry::Missing) return true;
    }
    return false;
}

// The marker of the category's mode, made where it is missing ("create [...] ret [...]") and the
// category's contents agree with the configuration: the other mode's marker, a slot file in a
// category that is not format-free, or a sub folder in one that is (format-free cameras keep no
// sub files), is refused. The mount looks for its own marker only. In a format-free category the
// marker comes last, after what the mend made there is written back: a cut before it leaves the
// category refused by the mount, for the next repair to complete.
void ensureMarker(Walk &walk, int db, int cams) {
    char own[DCF_PATH_LEN];
    char other[DCF_PATH_LEN];
    bool formatFree = entry(db).formatFree != 0;
    if (!markerPath(own, db, formatFree) || !markerPath(other, db, !formatFree)) {
        refuseTooLong(walk, own);
        return;
    }
    Presence ownMarker = presenceOf(own);
    if (ownMarker == Presence::Present) return;
    if (ownMarker == Presence::Unknown) {
        refuseUnreadable(walk, own);
        return;
    }
    Presence otherMarker = namePresenceOf(other);
    char evidence[DCF_PATH_LEN];
    if (otherMarker == Presence::Unknown) {
        refuseUnreadable(walk, other);
    } else if (otherMarker == Presence::Present) {
        refuse(walk, other, "the marker of the other mode: the configuration does not fit the card",
               EMEDIUMTYPE);
    } else if (!formatFree && holdsSlotFile(db, cams, evidence)) {
        refuse(walk, evidence, "a slot file in a category that the configuration calls plain",
               EMEDIUMTYPE);
    } else if (formatFree && holdsSubFolder(db, evidence)) {
        refuse(walk, evidence,
               "a sub folder in a category that the configuration calls format-free", EMEDIUMTYPE);
    } else if (walk.apply) {
        if (formatFree && walk.changed) sys.sync();
        int fd = createCardFile(own, O_EXCL);
        int ret = fd >= 0 ? sys.close(fd) : -1;
        int error = errno;
        reportCreated(own, ret);
        changeMade(walk, ret, error);
    }
}

// Takes out of the open camera folder each link under a recording's name that points nowhere
// ("rm link [...] ret [...]"): it holds no data, and the mount, which cannot read its status,
// would refuse the card. Only a status that finds no target (ENOENT) or a loop of links (ELOOP)
// shows that: any other failure may hide an existing recording behind the link, so that entry
// is refused like one whose status the card cannot give.
void clearRecordingNames(Walk &walk, int db, DIR *dir, const char *folder) {
    int fd = dirfd(dir);
    std::size_t folderLen = std::strlen(folder);
    while (!walk.failed) {
        errno = 0;
        struct dirent *d = sys.readdir(dir);
        if (d == nullptr) {
            if (errno != 0) refuseUnreadable(walk, folder);
            return;
        }
        ParsedName parsed;
        if (!isRecordingName(db, d->d_name, parsed)) continue;
        char path[DCF_PATH_LEN];
        if (!joinPath(path, folder, folderLen, d->d_name)) continue;  // the mount leaves it out
        struct stat st;
        if (sys.fstatat(fd, d->d_name, &st, 0) == 0) continue;
        int statError = errno;
        bool pointsNowhere = statError == ENOENT || statError == ELOOP;
        if (!pointsNowhere || sys.fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISLNK(st.st_mode)) {
            errno = statError;
            refuseUnreadable(walk, path);
            continue;
        }
        if (!walk.apply) continue;
        int ret = sys.unlink(path);
        int error = errno;
        say("rm link [%s] ret [%d]\n", path, ret);
        changeMade(walk, ret, error);
    }
}

// The camera folder and, where the camera keeps sub files, its sub folder; then the recording
// names inside the camera folder.
void ensureCamera(Walk &walk, int db, int cam) {
    char folder[DCF_PATH_LEN];
    char sub[DCF_PATH_LEN];
    bool present = ensureFolder(walk, cameraFolderPath(folder, db, cam), folder);
    if (walk.failed) return;
    if (entry(db).subFileEnable[cam]) {
        ensureFolder(walk, subFolderPath(sub, db, cam), sub);
        if (walk.failed) return;
    }
    if (!present) return;
    DIR *dir = sys.opendir(folder);
    if (dir == nullptr) {
        refuseUnreadable(walk, folder);
        return;
    }
    clearRecordingNames(walk, db, dir, folder);
    sys.closedir(dir);
}

// The slot pool of a format-free category with both camera folders, completed to what the format
// makes on a card of this size where the card holds no recordings: each missing .FREEn made and
// reserved as the format makes it ("create [...] ret [...]"), the slots there kept as they are.
void ensurePool(Walk &walk, int db, int cams) {
    if (!walk.apply || !walk.fillPools || cams < DCF_CAM_NUM) return;
    if (slotPairCount(db, walk.totalSize) <= 0) return;
    PoolFill fill{.complete = true};
    bool filled = fillSlotPool(db, walk.totalSize, fill);
    if (fill.made > 0 || !filled) changeMade(walk, filled ? 0 : -1, errno);
}

// One category, in the order the format lays it out: folder, marker, camera and sub folders; in a
// format-free category folder, camera folders, pool, marker. The survey of a missing category
// folder looks on at what it would hold, which is nothing.
void ensureCategory(Walk &walk, int db, int cams) {
    char folder[DCF_PATH_LEN];
    bool fits = categoryFolderPath(folder, db);
    bool present = ensureFolder(walk, fits, folder);
    if (walk.failed || (!present && (walk.apply || !fits || entryAt(folder) != Entry::Missing))) {
        return;
    }
    bool formatFree = entry(db).formatFree != 0;
    if (!formatFree) ensureMarker(walk, db, cams);
    for (int cam = 0; cam < cams && !walk.failed; ++cam) ensureCamera(walk, db, cam);
    if (!formatFree || walk.failed) return;
    ensurePool(walk, db, cams);
    if (!walk.failed) ensureMarker(walk, db, cams);
}

// The whole layout of cams cameras, then the GPS folder.
void walkCard(Walk &walk, int cams) {
    for (int db : kCardCategories) {
        ensureCategory(walk, db, cams);
        if (walk.failed) return;
    }
    char gps[DCF_PATH_LEN];
    ensureFolder(walk, gpsFolderPath(gps), gps);
}

// Whether any piece of the layout is on the card: a category folder or the GPS folder. Unknown,
// with errno set, when none is there and the card cannot tell for one of them.
Presence layoutOnCard() {
    char path[DCF_PATH_LEN];
    Presence found = Presence::Absent;
    int unknownError = 0;
    auto look = [&](bool fits) {
        if (!fits) return Presence::Present;  // the walk refuses it
        Presence p = namePresenceOf(path);
        if (p == Presence::Unknown) {
            found = p;
            unknownError = errno;
        }
        return p;
    };
    for (int db : kCardCategories) {
        if (look(categoryFolderPath(path, db)) == Presence::Present) return Presence::Present;
    }
    if (look(gpsFolderPath(path)) == Presence::Present) return Presence::Present;
    errno = unknownError;
    return found;
}

// True when every camera folder and sub folder of the card's categories that is there holds
// nothing but slot files (sub folders nothing at all), and the GPS folder holds nothing: a card
// whose format or repair a cut left part way. A folder that cannot be read counts as holding
// recordings.
bool holdsNoRecordings() {
    auto holdsOnly = [](const char *folder, bool slotsAllowed) {
        DIR *dir = sys.opendir(folder);
        if (dir == nullptr) return errno == ENOENT || errno == ENOTDIR;
        bool only = true;
        errno = 0;
        while (struct dirent *d = sys.readdir(dir)) {
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
            if (slotsAllowed && std::strncmp(d->d_name, kSlotPrefix, kSlotPrefixLen) == 0) continue;
            only = false;
            break;
        }
        if (errno != 0) only = false;
        sys.closedir(dir);
        return only;
    };
    char path[DCF_PATH_LEN];
    for (int db : kCardCategories) {
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            if (!cameraFolderPath(path, db, cam) || !holdsOnly(path, true)) return false;
            if (!subFolderPath(path, db, cam) || !holdsOnly(path, false)) return false;
        }
    }
    return gpsFolderPath(path) && holdsOnly(path, false);
}

// The card's capacity in bytes, as the recorder hands it to the format; -1 when unknown.
int64_t cardCapacity() {
    struct statfs st;
    if (sys.statfs(DCF_ROOT, &st) != 0) return -1;
    uint64_t bytes;
    if (__builtin_mul_overflow(static_cast<uint64_t>(st.f_blocks),
                               static_cast<uint64_t>(st.f_frsize), &bytes) ||
        bytes > static_cast<uint64_t>(INT64_MAX)) {
        return INT64_MAX;
    }
    return static_cast<int64_t>(bytes);
}

// 0 when the card is sound or was mended; -2 for a blank card, nothing done; -1 with errno when
// the survey refused the card (nothing changed) or a change failed (what was made before it
// stays).
int repair(int camNum) {
    if (camNum < 1) {
        errno = EINVAL;
        return -1;
    }
    int cams = camNum < DCF_CAM_NUM ? camNum : DCF_CAM_NUM;
    Presence layout = layoutOnCard();
    if (layout == Presence::Absent) return -2;
    Walk survey;
    if (layout == Presence::Unknown) refuseUnreadable(survey, DCF_ROOT);
    walkCard(survey, cams);
    if (survey.refused) {
        errno = survey.error;
        return -1;
    }
    Walk mend{.apply = true};
    mend.fillPools = holdsNoRecordings();
    if (mend.fillPools) mend.totalSize = cardCapacity();
    if (mend.totalSize < 0) mend.fillPools = false;
    walkCard(mend, cams);
    // What was made is on the card when the call returns: each piece is a single creation, so a
    // power cut before the sync leaves each one made or not, and the next repair makes the rest
    // (a format-free marker only after its pool: see ensureMarker).
    if (mend.changed) sys.sync();
    if (!mend.failed) return 0;
    errno = mend.error;
    return -1;
}

}  // namespace
}  // namespace dcf

// Puts back the layout pieces that g_sDB asks for and the card lost; see DCF.h.
extern "C" DCF_API int DCF_Repair(int camNum) noexcept {
    return dcf::repair(camNum);
}
