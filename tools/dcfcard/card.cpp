/*
 * Reads the layout of a card back from its folders, marker files and slot files, writes it into
 * the library's table g_sDB and mounts the catalogue on it. surveyLayout collects the layout
 * together with its gaps, readLayout turns the first gap into an error, applyLayout fills g_sDB,
 * and mountConfigured calls the library; mountCatalogue runs these in that order, because the
 * mount relies on the table. enterSandbox can supply a private tmpfs card beforehand. readListing
 * and unreadableEntries read folders entry by entry to find what a mount would trip over. Many
 * helpers pass the cause of a failure in errno, so it has to be read before another call changes
 * it.
 */
#include "card.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "catalogue.hpp"
#include "output.hpp"
#include "private_mount.hpp"
#include "units.hpp"

namespace dcfcard {
namespace {

std::string reason(const char *what) {
    // Reads errno when called, so it has to run directly after the failing call, or after errno
    // was set by hand as enterSandbox does.
    return std::string(what) + ": " + std::strerror(errno);
}

// False with errno set when the path is missing (ENOENT), unreadable or not a folder (ENOTDIR).
bool isDirectory(const std::string &path) {
    struct stat st {};
    // stat follows links: a link to a folder passes, and a link that points nowhere fails with
    // ENOENT, just like a missing folder.
    if (stat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
}

bool exists(const std::string &path) {
    // Any failure counts as absence, also a marker that cannot be reached for lack of permission.
    return access(path.c_str(), F_OK) == 0;
}

// The folder of the layout that cannot be read, with the system's reason (errno).
CardError unreadable(const std::string &folder) {
    return CardError("cannot read " + printable(folder) + ": " + std::strerror(errno));
}

// Throws unless the folder can be listed, as the mount and the check must.
void requireReadable(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) throw unreadable(folder);
    closedir(dir);
}

// Undoes the octal escapes of a /proc/self/mountinfo field.
std::string unescapeMountField(const std::string &field) {
    auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash counts as an escape only with three octal digits after it; the test of i + 3
        // keeps the look-ahead inside the field. A space is written as \040, which gives 0 * 64 +
        // 4 * 8 + 0 = 32. Anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
            octal(field[i + 2]) && octal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Compares the fifth field of each line with the whole path, so a folder that merely lies inside
// some mount does not count. If the table cannot be opened, the loop never runs and the answer is
// false.
bool isMountPoint(const std::string &path) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point &&
            unescapeMountField(point) == path) {
            return true;
        }
    }
    return false;
}

// Most common allocated size of the slot files in a camera folder, the larger one of a tie:
// recycled recordings keep their own allocation, fresh slots carry the configured one. Slots
// that hold no space tell nothing of it (a full card, a file system that cannot reserve): when
// no slot file holds any, the size is unknown, 0.
uint64_t slotSizeIn(const std::string &cameraFolder) {
    DIR *dir = opendir(cameraFolder.c_str());
    if (dir == nullptr) return 0;
    std::map<uint64_t, int> sizes;
    while (struct dirent *entry = readdir(dir)) {
        if (!isSlotName(entry->d_name)) continue;
        struct stat st {};
        std::string path = cameraFolder + "/" + entry->d_name;
        if (stat(path.c_str(), &st) == 0 && st.st_blocks > 0) {
            // st_blocks counts units of 512 bytes whatever the block size of the file system: 2048
            // blocks are 1 MiB.
            ++sizes[static_cast<uint64_t>(st.st_blocks) * 512];
        }
    }
    closedir(dir);
    uint64_t best = 0;
    int bestCount = 0;
    for (auto [size, count] : sizes) {
        // The map runs from the smallest size up, so >= lets the larger size win a tie: three
        // files of 4 MiB and three of 8 MiB give 8 MiB.
        if (count >= bestCount) {
            best = size;
            bestCount = count;
        }
    }
    return best;
}

// True when a camera folder of category db holds a slot file.
bool holdsSlotFiles(int db) {
    for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
        DIR *dir = opendir(cardPath(cameraFolder(db, cam)).c_str());
        // surveyLayout asks this before it has looked at the camera folders, so one that is
        // missing or cannot be opened is passed over here and reported there.
        if (dir == nullptr) continue;
        bool found = false;
        while (struct dirent *entry = readdir(dir)) {
            if ((found = isSlotName(entry->d_name))) break;
        }
        closedir(dir);
        if (found) return true;
    }
    return false;
}

// A file, or a link to one, where the folder of the layout belongs: the repair makes no folder
// over it, and it may hold what a cut or the file system's check left of a clip.
LayoutGap notAFolder(int db, int cam, const std::string &folder) {
    return {LayoutGap::NotAFolder,
            db,
            cam,
            folder,
            folder + " is a file where a folder belongs, so the card does not mount",
            "look into it and move it off the card, then dcfcard repair"};
}

// The message of a mount that failed on what the card shows: the first unreadable entry.
std::string unreadableForMount(int cameras) {
    std::vector<UnreadableEntry> entries = unreadableEntries(cameras);
    if (entries.empty()) return {};
    const UnreadableEntry &e = entries.front();
    return std::string("cannot read the status of ") + (e.subFile ? "the sub file " : "") +
           printable(e.path) + ": " + std::strerror(e.error);
}

}  // namespace

void enterSandbox(uint64_t bytes) {
    auto fail = [](const std::string &why) {
        return CardError("cannot make a private scratch card: " + why);
    };
    if (bytes < 1024 * 1024) throw fail("a card needs at least 1 MiB");
    // A tmpfs takes a size above the machine's memory and fails only once it fills.
    struct sysinfo memory {};
    // If sysinfo itself fails, the size goes unchecked and the mount below decides.
    if (sysinfo(&memory) == 0) {
        // Both totals count units of mem_unit bytes. Widening to 64 bits before the sum and the
        // product keeps them from wrapping where unsigned long has 32 bits.
        uint64_t held = (uint64_t{memory.totalram} + memory.totalswap) * memory.mem_unit;
        if (bytes > held) {
            throw fail(humanBytes(bytes) + " is more than this machine's memory and swap (" +
                       humanBytes(held) + "), which hold the scratch card");
        }
    }
    // A tmpfs over /mnt first: whatever the machine has below /mnt stays out of reach.
    dcfsandbox::Outcome out =
        dcfsandbox::enterPrivateMnt("dcfcard-mnt", "1m", MS_NOSUID | MS_NODEV);
    if (!out.ok) {
        // reason() takes its text from errno, so the outcome's error is put there first. An error
        // of 0 means that no system call failed, and the step's text then stands alone.
        errno = out.error;
        std::string why = out.error != 0 ? reason(out.step.c_str()) : out.step;
        bool refused = out.error == EPERM || out.error == EINVAL || out.error == ENOSPC;
        if (out.step == "unshare" && refused) {
            why += geteuid() != 0 ? " (run as root, or allow unprivileged user namespaces)"
                                  : " (the container does not allow new mount namespaces)";
        }
        throw fail(why);
    }
    // Has to follow enterPrivateMnt: the folder is then made in the private tmpfs over /mnt and
    // not in the machine's own /mnt.
    if (mkdir(DCF_ROOT, 0755) != 0) throw fail(reason("mkdir " DCF_ROOT));
    std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("dcfcard-card", DCF_ROOT, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        throw fail(reason("mounting the card tmpfs"));
    }
    struct statfs st {};
    // Confirms that the card root really is a tmpfs before any command writes to it as a scratch
    // card.
    if (statfs(DCF_ROOT, &st) != 0 || st.f_type != TMPFS_MAGIC) {
        throw fail("the scratch card is not the tmpfs just mounted");
    }
}

void requireMountedCard() {
    if (!isMountPoint(DCF_ROOT)) {
        throw CardError("no card is mounted at " DCF_ROOT
                        "; insert one, or use --sandbox SIZE for a private scratch card");
    }
}

CardSpace cardSpace() {
    struct statvfs st {};
    if (statvfs(DCF_ROOT, &st) != 0) throw CardError(reason("statvfs " DCF_ROOT));
    // Both counts are in units of f_frsize, not f_bsize. f_bavail leaves out blocks kept for
    // privileged users, and the casts make the products 64 bits wide.
    return {static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
            static_cast<uint64_t>(st.f_bavail) * st.f_frsize};
}

uint64_t categoryShare(uint64_t capacity, int proportion) {
    if (proportion <= 0) return 0;
    auto percent = static_cast<uint64_t>(proportion);
    // Splits the capacity into hundreds and a rest, so that capacity * percent cannot overflow,
    // yet truncates just as the plain formula does. For 1050 bytes at 33 percent: 10 * 33 + 50 *
    // 33 / 100 = 330 + 16 = 346.
    return capacity / 100 * percent + capacity % 100 * percent / 100;
}

std::string cardFileSystem() {
    struct statfs st {};
    if (statfs(DCF_ROOT, &st) != 0) throw CardError(reason("statfs " DCF_ROOT));
    // unreadableEntries and the check compare the returned text with "vfat" and "exfat" to decide
    // on case folding and FAT rules, so changing these strings changes behaviour as well as
    // output.
    switch (static_cast<unsigned long>(st.f_type)) {
        case MSDOS_SUPER_MAGIC:
            return "vfat";
        case EXFAT_SUPER_MAGIC:
            return "exfat";
        case TMPFS_MAGIC:
            return "tmpfs";
    }
    char other[32];
    std::snprintf(other, sizeof other, "other (0x%lx)", static_cast<unsigned long>(st.f_type));
    return other;
}

// Walks the categories in order and the cameras within each, and readLayout reports the first gap
// of that walk. A category whose folder is missing or is a file gives one gap and is skipped, so
// its cameras add none and its layout fields stay false and 0.
LayoutSurvey surveyLayout(int cameras) {
    LayoutSurvey survey;
    CardLayout &layout = survey.layout;
    for (int db : kCardCategories) {
        std::string relative = categoryFolder(db);
        std::string folder = cardPath(relative);
        if (!isDirectory(folder)) {
            // errno still comes from the stat inside isDirectory; a call placed in between could
            // turn a missing folder into a thrown error or the reverse.
            if (errno == ENOTDIR) {
                survey.gaps.push_back(notAFolder(db, -1, relative));
                continue;
            }
            if (errno != ENOENT) throw unreadable(folder);
            survey.gaps.push_back(
                {LayoutGap::CategoryFolder, db, -1, relative, relative + " is missing"});
            continue;
        }
        requireReadable(folder);
        bool plain = exists(folder + "/" + kMarkerFormat);
        bool formatFree = exists(folder + "/" + kMarkerFormatFree);
        if (!plain && !formatFree) {
            survey.gaps.push_back(
                {LayoutGap::Marker, db, -1, relative,
                 relative + " has neither " + kMarkerFormat + " nor " + kMarkerFormatFree});
            formatFree = holdsSlotFiles(db);  // what the lost marker said
        }
        // With both markers present the plain one wins, and the category is not format-free.
        layout.formatFree[db] = formatFree && !plain;
        // Cameras from `cameras` upward are visited too, but they can raise no gap and get no sub
        // files; only their slot size is filled in.
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            std::string camFolder = cardPath(cameraFolder(db, cam));
            if (cam < cameras) {
                if (!isDirectory(camFolder)) {
                    if (errno == ENOTDIR) {
                        survey.gaps.push_back(notAFolder(db, cam, cameraFolder(db, cam)));
                        continue;
                    }
                    if (errno != ENOENT) throw unreadable(camFolder);
                    survey.gaps.push_back({LayoutGap::CameraFolder, db, cam, cameraFolder(db, cam),
                                           cameraFolder(db, cam) + " is missing"});
                    continue;
                }
                requireReadable(camFolder);
            }
            std::string sub = cardPath(subFolder(db, cam));
            layout.subFiles[db][cam] = cam < cameras && isDirectory(sub);
            if (layout.subFiles[db][cam]) requireReadable(sub);
            // A category without slots shows no size on the card, so the value now in g_sDB is
            // carried along, and applyLayout writes the same value back.
            layout.slotSize[db][cam] =
                layout.formatFree[db] ? slotSizeIn(camFolder) : g_sDB[db].freeFileSize[cam];
        }
    }
    return survey;
}

CardLayout readLayout(int cameras, bool piecesMayBeLost) {
    LayoutSurvey survey = surveyLayout(cameras);
    // With piecesMayBeLost the caller gets a partial layout, in which a missing folder leaves its
    // fields at false and 0.
    if (survey.gaps.empty() || piecesMayBeLost) return survey.layout;
    const LayoutGap &gap = survey.gaps.front();
    if (gap.what == LayoutGap::NotAFolder) throw CardError("the card does not mount: " + gap.text);
    if (gap.what != LayoutGap::CameraFolder) {
        // Only a missing category folder or marker gets this far. The gap's text begins with the
        // folder, so cardPath can put the root in front of the whole sentence.
        throw CardError("the card is not formatted: " + cardPath(gap.text));
    }
    throw CardError("the card has no camera folder " + cardPath(gap.folder) +
                    (gap.cam > 0 ? " (formatted for one camera? try --cameras 1)" : ""));
}

namespace {

// The file type of d_type as lstat gives it; 0 where the entry does not tell.
mode_t typeOfEntry(unsigned char dType) {
    switch (dType) {
        case DT_REG:
            return S_IFREG;
        case DT_DIR:
            return S_IFDIR;
        case DT_FIFO:
            return S_IFIFO;
        case DT_CHR:
            return S_IFCHR;
        case DT_BLK:
            return S_IFBLK;
        case DT_SOCK:
            return S_IFSOCK;
        default:
            return 0;  // a link, or unknown
    }
}

std::string nameKey(const std::string &name, bool foldCase) {
    if (!foldCase) return name;
    std::string key = name;
    // std::tolower is undefined for negative values, which a plain char above 127 may have, hence
    // the step through unsigned char.
    for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

// The entry named name in the open folder fd, its type from d_type where that tells it.
Entry entryOf(int fd, const char *name, unsigned char dType, bool searchable) {
    Entry entry{name, dType == DT_DIR, dType == DT_LNK, typeOfEntry(dType), 0};
    // The directory entry suffices only if it tells the type and the folder may be searched.
    // Otherwise a real status call is needed, since the mount's own would fail where d_type still
    // looks fine.
    if (entry.type != 0 && searchable) return entry;
    struct stat st {};
    // The first call looks at the entry itself and settles isFolder and isLink where d_type was
    // unknown; the second follows links and gives the type. A link that points nowhere ends with
    // isLink true, type 0 and error ENOENT.
    if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.isFolder = S_ISDIR(st.st_mode);
        entry.isLink = S_ISLNK(st.st_mode);
    }
    entry.type = fstatat(fd, name, &st, 0) == 0 ? st.st_mode & S_IFMT : 0;
    // Reads the errno of the status call on the line before, so nothing may come between the two.
    entry.error = entry.type == 0 ? errno : 0;
    return entry;
}

}  // namespace

const Entry *Listing::find(const std::string &name) const {
    auto it = byKey.find(nameKey(name, foldCase));
    // The pointer leads into this listing's entries and lasts only as long as the listing lives
    // unchanged.
    return it == byKey.end() ? nullptr : &entries[it->second];
}

Listing readListing(const std::string &folder, bool foldCase) {
    Listing listing;
    listing.foldCase = foldCase;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr) {
        listing.error = errno;
        return listing;
    }
    // Where the folder may not be searched, every status fails as the entry's own would.
    bool searchable = faccessat(AT_FDCWD, folder.c_str(), X_OK, AT_EACCESS) == 0;
    // The descriptor belongs to dir, and closedir releases it, so it must not be closed
    // separately.
    int fd = dirfd(dir);
    while (struct dirent *e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        listing.entries.push_back(entryOf(fd, e->d_name, e->d_type, searchable));
        // Stores the place and not a pointer, because entries may move as it grows. emplace keeps
        // the first of two names that fold to the same key; both stay in entries.
        listing.byKey.emplace(nameKey(e->d_name, foldCase), listing.entries.size() - 1);
    }
    closedir(dir);
    return listing;
}

std::vector<UnreadableEntry> unreadableEntries(int cameras) {
    std::vector<UnreadableEntry> found;
    std::string fileSystem = cardFileSystem();
    bool foldCase = fileSystem == "vfat" || fileSystem == "exfat";
    auto unreadableAt = [&](const std::string &relative, const Entry *entry, bool subFile) {
        if (entry == nullptr || entry->type != 0) return;  // no sub file, or one that is read
        bool dangling = entry->isLink && entry->error == ENOENT;
        // subFileAt asks for a sub file by name without knowing whether it exists, so ENOENT on
        // something that is no link just means that the recording has none.
        if (subFile && !entry->isLink && entry->error == ENOENT) return;
        found.push_back({relative, subFile, dangling, entry->error});
    };
    // A sub file of a sub folder that cannot be listed, by its status.
    auto subFileAt = [](const std::string &relative, Entry &entry) -> const Entry * {
        // DT_UNKNOWN forces the status calls. The entry's name becomes the full path here, which
        // does no harm because unreadableAt reports the relative path.
        entry = entryOf(AT_FDCWD, cardPath(relative).c_str(), DT_UNKNOWN, true);
        return &entry;
    };
    for (int db : kCardCategories) {
        for (int cam = 0; cam < cameras && cam < DCF_CAM_NUM; ++cam) {
            std::string folder = cameraFolder(db, cam);
            Listing videos = readListing(cardPath(folder), foldCase);
            if (videos.error != 0) continue;
            bool subFiles = isDirectory(cardPath(subFolder(db, cam)));
            Listing subs =
                subFiles ? readListing(cardPath(subFolder(db, cam)), foldCase) : Listing{};
            for (const Entry &e : videos.entries) {
                if (!isRecordingName(db, e.name)) continue;
                unreadableAt(folder + "/" + e.name, &e, false);
                if (!subFiles) continue;
                std::string sub = subFolder(db, cam) + "/" + e.name;
                // Storage for the entry that subFileAt fills and points to; it has to outlive the
                // call below.
                Entry listed{};
                // With a listed sub folder the look-up returns null for a recording without a sub
                // file, at no cost in status calls; only a folder that cannot be listed needs one
                // call for each name.
                unreadableAt(sub, subs.error == 0 ? subs.find(e.name) : subFileAt(sub, listed),
                             true);
            }
        }
    }
    return found;
}

void applyLayout(const CardLayout &layout) {
    for (int db : kCardCategories) {
        // Overwrites the flags and sizes of both modes and of every camera, so values set earlier,
        // such as those of a configuration, are lost. Callers that want to keep them use
        // mountConfigured directly.
        g_sDB[db].formatFree = layout.formatFree[db] ? 1 : 0;
        for (int cam = 0; cam < DCF_CAM_NUM; ++cam) {
            g_sDB[db].subFileEnable[cam] = layout.subFiles[db][cam] ? 1 : 0;
            g_sDB[db].freeFileSize[cam] = layout.slotSize[db][cam];
        }
    }
}

void mountCatalogue(int cameras, MountFor purpose) {
    // readLayout throws before applyLayout starts, so a card with gaps leaves g_sDB as it was.
    applyLayout(readLayout(cameras));
    mountConfigured(cameras, purpose);
}

void mountConfigured(int cameras, MountFor purpose) {
    LibraryOutput library;
    bool looking = purpose == MountFor::Looking;
    int result = looking ? DCF_MountReadOnly(cameras) : DCF_Mount(cameras);
    library.end();
    if (result != 0) {
        std::string said = library.text();
        while (!said.empty() && said.back() == '\n') said.pop_back();
        // The card is searched for the culprit only after a failure, so a mount that succeeds does
        // not pay for reading the folders a second time. An empty result just leaves that part out
        // of the message.
        std::string why = unreadableForMount(cameras);
        throw CardError("the card does not mount" + (why.empty() ? "" : ": " + why) +
                        (said.empty() ? "" : "; the library said:\n" + printable(said, true)));
    }
}

}  // namespace dcfcard
